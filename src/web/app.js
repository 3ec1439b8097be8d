// Sends and opens drops in the browser. A drop made here is the same as one the glimra program
// makes: the payload JSON {"filename":...,"data":...} sealed with AES-256-GCM under a fresh key and
// a fresh 12-byte nonce, sent as the padded base64url text of nonce, ciphertext and tag. The key
// travels only in the fragment of the link, which browsers never send to a server. Every address
// the page uses is relative to its own.
'use strict';

const kMaxFileSize = 10485760;
// The longest name a drop takes, in bytes of UTF-8: the daemon's default cap is worked out for it.
const kMaxNameLength = 255;
const kNonceSize = 12;
// The take token proves to the daemon that a request comes from whoever holds the key: HKDF-SHA256
// of the key with no salt and this info string, 32 bytes; the upload carries its SHA-256 digest
// (the verifier), takes and deletes carry the token. The key itself never leaves the page.
const kTakeTokenInfo = 'glimra take token v1';
const kItemIdPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const byId = (id) => document.getElementById(id);

// ---- Base64, padded, in the standard and the URL-safe alphabet ----

function encodeBase64(bytes) {
  // A multiple of 3, so that only the last piece is padded.
  const kPiece = 3 * 8192;
  const pieces = [];
  for (let start = 0; start < bytes.length; start += kPiece) {
    pieces.push(btoa(String.fromCharCode.apply(null, bytes.subarray(start, start + kPiece))));
  }
  return pieces.join('');
}

function encodeBase64Url(bytes) {
  return encodeBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_');
}

// Decodes padded base64: line breaks anywhere are skipped, the rest must be whole groups of four
// with "=" only at the end. Returns null for any other text.
function decodeBase64(text, urlSafe) {
  text = text.replace(/[\r\n]/g, '');
  const pattern = urlSafe ? /^[A-Za-z0-9_-]*={0,2}$/ : /^[A-Za-z0-9+/]*={0,2}$/;
  if (text.length % 4 !== 0 || !pattern.test(text)) return null;
  if (urlSafe) text = text.replace(/-/g, '+').replace(/_/g, '/');
  let binary;
  try {
    binary = atob(text);
  } catch (error) {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// ---- The payload record ----

// The name as the program escapes it: quote, backslash and the common controls with a letter,
// other controls and "<", ">", "&" as \u00XX, the line and paragraph separators as \u2028 and
// \u2029. A lone surrogate, which no valid UTF-8 can hold, becomes the escape \ufffd.
function escapeName(name) {
  const kShort = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r',
                  '\t': '\\t'};
  let out = '';
  for (const character of name) {
    const code = character.codePointAt(0);
    if (code >= 0xd800 && code <= 0xdfff) {
      out += '\\ufffd';
    } else if (kShort[character] !== undefined) {
      out += kShort[character];
    } else if (code < 0x20 || character === '<' || character === '>' || character === '&') {
      out += '\\u00' + code.toString(16).padStart(2, '0');
    } else if (code === 0x2028 || code === 0x2029) {
      out += '\\u' + code.toString(16);
    } else {
      out += character;
    }
  }
  return out;
}

function writePayloadJson(name, data) {
  return '{"filename":"' + escapeName(name) + '","data":"' + encodeBase64(data) + '"}';
}

function lowerAscii(text) {
  return text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
}

// Reads payload JSON as the program does: keys without regard to ASCII letter case, other keys
// ignored, the later of repeated keys counting; "filename" a string, "data" padded standard base64
// or null; the document null is an empty record. Returns null when the text is no payload record:
// it is then a legacy text payload.
function readPayloadJson(bytes) {
  let document;
  try {
    // A byte-order mark is no JSON, and invalid UTF-8 is replaced as the program replaces it.
    document = JSON.parse(new TextDecoder('utf-8', {ignoreBOM: true}).decode(bytes));
  } catch (error) {
    return null;
  }
  const record = {name: '', data: new Uint8Array(0)};
  if (document === null) return record;
  if (typeof document !== 'object' || Array.isArray(document)) return null;
  for (const key of Object.keys(document)) {
    const value = document[key];
    const field = lowerAscii(key);
    if (field === 'filename') {
      if (typeof value === 'string') {
        record.name = value;
      } else if (value !== null) {
        return null;
      }
    } else if (field === 'data') {
      if (value === null) {
        record.data = new Uint8Array(0);
      } else if (typeof value === 'string') {
        const data = decodeBase64(value, false);
        if (data === null) return null;
        record.data = data;
      } else {
        return null;
      }
    }
  }
  return record;
}

// The format characters (general category Cf) that the program escapes in a name it prints.
const kFormatCharacter = new RegExp(
    '[\\u00ad\\u0600-\\u0605\\u061c\\u06dd\\u070f\\u0890\\u0891\\u08e2\\u180e\\u200b-\\u200f' +
    '\\u202a-\\u202e\\u2060-\\u2064\\u2066-\\u206f\\ufeff\\ufff9-\\ufffb\\u{110bd}\\u{110cd}' +
    '\\u{13430}-\\u{1343f}\\u{1bca0}-\\u{1bca3}\\u{1d173}-\\u{1d17a}\\u{e0001}' +
    '\\u{e0020}-\\u{e007f}]', 'u');

// A received name as the program prints it: C0 controls and DEL as \xHH, C1 controls as \u00HH,
// format characters as \uHHHH (\UHHHHHHHH beyond U+FFFF), so that a name cannot hide part of
// itself or show its characters in another order. Only for showing; the saved file keeps the name.
function shownName(name) {
  const hex = (code, digits) => code.toString(16).padStart(digits, '0');
  let out = '';
  for (const character of name) {
    const code = character.codePointAt(0);
    if (code < 0x20 || code === 0x7f) {
      out += '\\x' + hex(code, 2);
    } else if (code >= 0x80 && code <= 0x9f) {
      out += '\\u' + hex(code, 4);
    } else if (kFormatCharacter.test(character)) {
      out += code > 0xffff ? '\\U' + hex(code, 8) : '\\u' + hex(code, 4);
    } else {
      out += character;
    }
  }
  return out;
}

// ---- The seal ----

async function seal(plaintext, keyBytes) {
  const key = await crypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['encrypt']);
  const nonce = crypto.getRandomValues(new Uint8Array(kNonceSize));
  const sealed = new Uint8Array(
      await crypto.subtle.encrypt({name: 'AES-GCM', iv: nonce}, key, plaintext));
  const blob = new Uint8Array(kNonceSize + sealed.length);
  blob.set(nonce);
  blob.set(sealed, kNonceSize);
  return encodeBase64Url(blob);
}

// Opens envelope text; null when it is no base64url, too short, or does not open with the key.
async function open(envelopeText, keyBytes) {
  const blob = decodeBase64(envelopeText, true);
  if (blob === null || blob.length < kNonceSize) return null;
  try {
    const key = await crypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['decrypt']);
    const plaintext = await crypto.subtle.decrypt(
        {name: 'AES-GCM', iv: blob.subarray(0, kNonceSize)}, key, blob.subarray(kNonceSize));
    return new Uint8Array(plaintext);
  } catch (error) {
    return null;
  }
}

async function takeToken(keyBytes) {
  const base = await crypto.subtle.importKey('raw', keyBytes, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await crypto.subtle.deriveBits(
      {name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0),
       info: new TextEncoder().encode(kTakeTokenInfo)},
      base, 256));
}

async function verifierOf(token) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', token));
}

// A key text the page can use: padded base64url of 16 or 32 bytes (the program makes 32).
function decodeKeyText(text) {
  const bytes = typeof text === 'string' ? decodeBase64(text, true) : null;
  if (bytes === null || (bytes.length !== 16 && bytes.length !== 32)) return null;
  return bytes;
}

// ---- Transfers ----

class NetworkError extends Error {}

// One request with a progress bar and the given header fields ({name: value}); resolves with the
// XMLHttpRequest once the reply is complete, rejects with a NetworkError when no reply came.
function transfer(method, url, body, bar, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open(method, url);
    for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
    request.responseType = 'arraybuffer';
    const show = (event) => {
      if (event.lengthComputable && event.total > 0) {
        bar.value = Math.min(100, (event.loaded / event.total) * 100);
      } else {
        bar.removeAttribute('value');
      }
    };
    (method === 'POST' ? request.upload : request).addEventListener('progress', show);
    request.addEventListener('load', () => resolve(request));
    request.addEventListener('error', () => reject(new NetworkError('network error')));
    request.addEventListener('abort', () => reject(new NetworkError('aborted')));
    request.addEventListener('timeout', () => reject(new NetworkError('timed out')));
    request.send(body);
  });
}

function replyText(request) {
  return new TextDecoder().decode(request.response || new ArrayBuffer(0)).trim();
}

// A lifetime left, to the second, in the units the program prints: "24h", "1h30m", "2s".
function formatDuration(milliseconds) {
  let seconds = Math.max(0, Math.floor(milliseconds / 1000));
  let text = '';
  for (const [size, unit] of [[3600, 'h'], [60, 'm'], [1, 's']]) {
    if (seconds >= size) {
      text += Math.floor(seconds / size) + unit;
      seconds %= size;
    }
  }
  return text || '0s';
}

// What the upload reply says of the drop's end, or '' when the daemon does not say.
function expiryText(request) {
  const header = request.getResponseHeader('X-Glimra-Expires');
  const time = header ? new Date(header) : null;
  if (!time || isNaN(time.getTime())) return '';
  return 'It expires ' + time.toLocaleString() + ' (in ' + formatDuration(time - Date.now()) +
      '), unless it is opened before.';
}

function formatSize(bytes) {
  if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
}

function showTransfer(prefix, label, active) {
  byId(prefix + '-transfer').classList.toggle('active', active);
  byId(prefix + '-progress-label').textContent = label;
}

function setStatus(prefix, text) {
  byId(prefix + '-status').textContent = text;
}

function showError(prefix, text) {
  const element = byId(prefix + '-error');
  element.textContent = text;
  element.hidden = !text;
}

// ---- Send view ----

let chosenFile = null;

function chooseFile(file) {
  chosenFile = null;
  showError('send', '');
  if (!file) {
    byId('file-choice').textContent =
        'Up to 10 MB. It is encrypted on this device before it is uploaded.';
    byId('send-button').disabled = true;
    return;
  }
  byId('file-choice').textContent = file.name + ' (' + formatSize(file.size) + ')';
  if (file.size > kMaxFileSize) {
    showError('send', 'This file (' + file.size + ' bytes) is larger than 10 MB (' + kMaxFileSize +
        ' bytes), the most one drop can hold.');
    byId('send-button').disabled = true;
    return;
  }
  const nameLength = new TextEncoder().encode(file.name).length;
  if (nameLength > kMaxNameLength) {
    showError('send', 'This file\'s name is ' + nameLength + ' bytes long; a drop takes names of ' +
        'up to ' + kMaxNameLength + ' bytes. Rename the file and choose it again.');
    byId('send-button').disabled = true;
    return;
  }
  chosenFile = file;
  byId('send-button').disabled = false;
}

function setSendFormEnabled(enabled) {
  byId('file-input').disabled = !enabled;
  byId('send-button').disabled = !enabled || chosenFile === null;
  byId('drop-zone').classList.toggle('disabled', !enabled);
}

async function sendChosenFile() {
  const file = chosenFile;
  if (!file) return;
  showError('send', '');
  setSendFormEnabled(false);
  const bar = byId('send-progress');
  bar.value = 0;
  showTransfer('send', 'Upload of ' + file.name, true);
  try {
    setStatus('send', 'Encrypting…');
    const data = new Uint8Array(await file.arrayBuffer());
    const json = new TextEncoder().encode(writePayloadJson(file.name, data));
    const keyBytes = crypto.getRandomValues(new Uint8Array(32));
    const envelope = await seal(json, keyBytes);
    const verifier = await verifierOf(await takeToken(keyBytes));

    setStatus('send', 'Uploading…');
    const reply = await transfer('POST', 'upload', new Blob([envelope], {type: 'text/plain'}), bar,
                                 {'X-Glimra-Verifier': encodeBase64Url(verifier)});
    const id = replyText(reply);
    if (reply.status !== 200) {
      const cap = reply.getResponseHeader('X-Glimra-Max-Size');
      const reason = reply.status === 413 ?
          'the sealed file, ' + envelope.length + ' bytes, is larger than this server accepts' +
              (cap ? ' (' + cap + ' bytes)' : '') :
          reply.status + ' ' + reply.statusText + (id ? ': ' + id : '');
      throw new Error('The server refused the drop (' + reason + ').');
    }
    if (!kItemIdPattern.test(id)) throw new Error('The server gave an unexpected reply.');
    bar.value = 100;
    setStatus('send', 'Done.');
    showDrop(id, encodeBase64Url(keyBytes), expiryText(reply));
  } catch (error) {
    setStatus('send', '');
    showTransfer('send', 'Upload', false);
    showError('send', error instanceof NetworkError ?
        'The server could not be reached, so nothing was sent. Check the connection and try ' +
            'again.' :
        error.message);
    setSendFormEnabled(true);
  }
}

function showDrop(id, keyText, expiry) {
  // The page's own address names the daemon.
  const page = new URL('.', location.href).href;
  byId('result-link').value = page + '#id=' + id + '&key=' + keyText;
  byId('result-id').value = id;
  byId('result-key').value = keyText;
  byId('result-command').value =
      'glimra get -host ' + page.replace(/\/$/, '') + ' -id ' + id + ' -key ' + keyText;
  byId('result-expiry').textContent = expiry;
  byId('result-expiry').hidden = !expiry;
  byId('copy-status').textContent = '';
  byId('send-form').hidden = true;
  byId('send-result').hidden = false;
  byId('result-link').focus();
  byId('result-link').select();
}

async function copyField(fieldId, button) {
  const field = byId(fieldId);
  let copied = false;
  try {
    await navigator.clipboard.writeText(field.value);
    copied = true;
  } catch (error) {
    field.select();
    copied = document.execCommand('copy');
  }
  byId('copy-status').textContent =
      copied ? button.textContent.replace('Copy ', '') + ' copied.' : 'Select the text to copy it.';
}

function resetSendView() {
  chosenFile = null;
  byId('file-input').value = '';
  chooseFile(null);
  byId('send-form').hidden = false;
  byId('send-result').hidden = true;
  byId('send-progress').value = 0;
  showTransfer('send', 'Upload', false);
  setStatus('send', '');
  setSendFormEnabled(true);
}

// ---- Receive view ----

let receiving = null;  // {id, keyBytes} of the link shown.
let savedUrl = null;

function showReceiveView(id, keyText) {
  byId('receive-id').textContent = id || '(none)';
  byId('receive-result').hidden = true;
  byId('legacy').hidden = true;
  byId('receive-progress').value = 0;
  showTransfer('receive', 'Download', false);
  setStatus('receive', '');
  showError('receive', '');
  const keyBytes = decodeKeyText(keyText);
  const usable = kItemIdPattern.test(id || '') && keyBytes !== null;
  receiving = usable ? {id, keyBytes} : null;
  byId('open-button').hidden = !usable;
  byId('open-button').disabled = !usable;
  if (!usable) {
    showError('receive', keyBytes === null ?
        'This link holds no valid key, so the drop cannot be opened. Nothing was fetched; ' +
        'ask the sender for the link again.' :
        'This link holds no valid drop ID. Nothing was fetched; ask the sender for the link ' +
            'again.');
  }
}

async function openDrop() {
  if (!receiving) return;
  const {id, keyBytes} = receiving;
  byId('open-button').disabled = true;
  showError('receive', '');
  const bar = byId('receive-progress');
  bar.value = 0;
  showTransfer('receive', 'Download', true);
  setStatus('receive', 'Fetching…');
  let reply;
  try {
    const token = await takeToken(keyBytes);
    reply = await transfer('GET', 'download/' + id, null, bar,
                           {'X-Glimra-Token': encodeBase64Url(token)});
  } catch (error) {
    setStatus('receive', '');
    showTransfer('receive', 'Download', false);
    showError('receive', 'The server could not be reached, or the transfer broke off. Check the ' +
        'connection and press Open to try again.');
    byId('open-button').disabled = false;
    return;
  }
  if (reply.status !== 200) {
    setStatus('receive', '');
    showTransfer('receive', 'Download', false);
    const kReasons = {
      403: 'The key in this link does not match this drop. The drop is still on the server; ' +
          'ask the sender for the right link.',
      404: 'This drop is not on the server: it was already opened, or it expired. A drop can be ' +
          'opened only once.',
    };
    showError('receive', kReasons[reply.status] ||
        'The server could not hand out the drop (' + reply.status + ' ' + reply.statusText +
            '). It may still be there: try again later.');
    byId('open-button').hidden = true;
    return;
  }
  bar.value = 100;
  byId('open-button').hidden = true;
  receiving = null;
  setStatus('receive', 'Decrypting…');
  const envelope = new TextDecoder().decode(reply.response);
  const plaintext = await open(envelope, keyBytes);
  if (plaintext === null) {
    setStatus('receive', '');
    showTransfer('receive', 'Download', false);
    showError('receive', 'The key in this link does not open this drop (or the drop is ' +
        'damaged). The drop has been taken from the server all the same and cannot be fetched ' +
        'again; ask the sender to send it anew.');
    return;
  }
  setStatus('receive', 'Done.');
  const record = readPayloadJson(plaintext);
  byId('receive-result').hidden = false;
  if (record === null) {
    byId('receive-done').textContent = 'Drop opened.';
    byId('save-link').hidden = true;
    byId('legacy-text').textContent = new TextDecoder().decode(plaintext);
    byId('legacy').hidden = false;
    return;
  }
  // Only the last part of a name that holds "/" is used, as the program does.
  const name = record.name.slice(record.name.lastIndexOf('/') + 1) || 'download';
  if (savedUrl) URL.revokeObjectURL(savedUrl);
  savedUrl = URL.createObjectURL(new Blob([record.data], {type: 'application/octet-stream'}));
  const save = byId('save-link');
  save.href = savedUrl;
  save.download = name;
  save.textContent = 'Save ' + shownName(name);
  save.hidden = false;
  byId('receive-done').textContent =
      'Drop opened: ' + shownName(name) + ' (' + formatSize(record.data.length) + ').';
  save.focus();
}

// ---- Views ----

function route() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const receive = fragment.has('id') || fragment.has('key');
  byId('send-view').hidden = receive;
  byId('receive-view').hidden = !receive;
  if (receive) {
    showReceiveView(fragment.get('id'), fragment.get('key'));
    document.title = 'Open a drop · Glimra';
  } else {
    document.title = 'Send a file · Glimra';
  }
}

function start() {
  if (!window.crypto || !crypto.subtle) {
    byId('no-crypto').hidden = false;
    return;
  }
  const input = byId('file-input');
  input.addEventListener('change', () => chooseFile(input.files[0] || null));
  const zone = byId('drop-zone');
  // A file dropped anywhere else would make the browser leave the page for it.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (event) => event.preventDefault());
  }
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('over');
    if (input.disabled || !event.dataTransfer.files.length) return;
    chooseFile(event.dataTransfer.files[0]);
  });
  byId('send-button').addEventListener('click', sendChosenFile);
  byId('send-another').addEventListener('click', resetSendView);
  for (const button of document.querySelectorAll('button.copy')) {
    button.addEventListener('click', () => copyField(button.dataset.copy, button));
  }
  byId('open-button').addEventListener('click', openDrop);
  window.addEventListener('hashchange', route);
  route();
}

start();
