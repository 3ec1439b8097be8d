// Sends and opens drops in the browser, with drop.js and keys.js (loaded before it) for what a
// drop is and what its key gives. The key travels only in the fragment of the link, which browsers
// never send to a server, and a passphrase nowhere. Every address the page uses is relative to its
// own.
'use strict';

// The longest name a drop takes, in bytes of UTF-8: the daemon's default cap is worked out for it.
const kMaxNameLength = 255;
// The daemon's default cap on sealed text, assumed when it does not say its own.
const kDefaultSealedCap = 18643468;
const kItemIdPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
// The name a pasted text travels under. The program saves it as a file of that name; the page
// shows it instead.
const kTextName = 'glimra-text.txt';
// A received text larger than this is saved, not shown.
const kLargestShownText = 1048576;

const byId = (id) => document.getElementById(id);

// The format characters (general category Cf) that the program escapes in a name it prints.
const kFormatCharacter = new RegExp(
    '[\\u00ad\\u0600-\\u0605\\u061c\\u06dd\\u070f\\u0890\\u0891\\u08e2\\u180e\\u200b-\\u200f' +
    '\\u202a-\\u202e\\u2060-\\u2064\\u2066-\\u206f\\ufeff\\ufff9-\\ufffb\\u{110bd}\\u{110cd}' +
    '\\u{13430}-\\u{1343f}\\u{1bca0}-\\u{1bca3}\\u{1d173}-\\u{1d17a}\\u{e0001}' +
    '\\u{e0020}-\\u{e007f}]', 'u');

// A received name as the program prints it: C0 controls and DEL as \xHH, C1 controls as \u00HH,
// format characters as \uHHHH (\UHHHHHHHH beyond U+FFFF), so that a name cannot hide part of
// itself or show its characters in another order.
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

// Endings that some browser would save under another name, or that a desktop would run.
const kRiskyEndings = /\.(desktop|lnk|local|url|scf|appref-ms|library-ms|search-ms|settingcontent-ms|fileloc|inetloc|webloc)$/i;
const kReservedNames = /^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.|$)/i;
const kLongestSavedName = 200;

// The name a received file is saved under: one that every browser keeps as it is, so that the
// name the page shows is the name on disk. Characters a file system or a browser refuses, and
// controls and format characters, become "_"; leading dots and spaces and trailing ones go; a
// device name of Windows gains a leading "_"; an ending a desktop would run gains ".download";
// a name longer than 200 bytes is shortened, keeping its ending.
function savedName(name) {
  let out = '';
  for (const character of name.slice(name.lastIndexOf('/') + 1)) {
    const code = character.codePointAt(0);
    const refused = code < 0x20 || (code >= 0x7f && code <= 0x9f) || '<>:"\\|?*'.includes(character) ||
        code === 0x2028 || code === 0x2029 || (code >= 0xd800 && code <= 0xdfff) ||
        kFormatCharacter.test(character);
    out += refused ? '_' : character;
  }
  out = out.replace(/^[\s.]+/u, '').replace(/[\s.]+$/u, '');
  if (kReservedNames.test(out)) out = '_' + out;
  if (kRiskyEndings.test(out)) out += '.download';
  if (kAscii.encode(out).length > kLongestSavedName) {
    const dot = out.lastIndexOf('.');
    const ending = dot > 0 && out.length - dot <= 16 ? out.slice(dot) : '';
    let stem = out.slice(0, out.length - ending.length);
    const room = kLongestSavedName - kAscii.encode(ending).length;
    while (kAscii.encode(stem).length > room) stem = [...stem].slice(0, -1).join('');
    out = stem + ending;
  }
  return out || 'download';
}

// What the browser tests call.
Object.assign(window, {shownName, savedName, readPayloadJson, decodeBase64, encodeBase64,
                       encodeBase64Into, kAscii, sealRecord, largestFileFor, scrypt, readKeyText,
                       passphraseKeys, stretchHere});
window.writePayloadJson = (name, data) => new TextDecoder().decode(payloadBytes(name, data));

// ---- What the daemon takes ----

// The daemon's cap on sealed text and its retention in seconds (null when it keeps items for
// good), from the small file it serves with the page. A daemon that does not say is taken to
// have the default cap and an unknown retention.
let limits = {cap: kDefaultSealedCap, retention: undefined};

async function learnLimits() {
  try {
    const reply = await fetch('limits.json', {cache: 'no-store'});
    if (!reply.ok) return;
    const told = await reply.json();
    if (Number.isSafeInteger(told.max_file_size) && told.max_file_size > 0) {
      limits.cap = told.max_file_size;
    }
    if (told.retention_seconds === null || Number.isSafeInteger(told.retention_seconds)) {
      limits.retention = told.retention_seconds;
    }
  } catch (error) {
    // An older daemon: the defaults stand.
  }
}

// ---- Transfers ----

class NetworkError extends Error {}
class Cancelled extends Error {}

// One request with a progress bar and the given header fields ({name: value}); `controls.abort`
// is set to a function that cancels it. Resolves with the XMLHttpRequest once the reply is
// complete; rejects with Cancelled, or with a NetworkError when no reply came.
function transfer(method, url, body, bar, headers = {}, controls = {}) {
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
    request.addEventListener('abort', () => reject(new Cancelled('cancelled')));
    request.addEventListener('timeout', () => reject(new NetworkError('timed out')));
    controls.abort = () => request.abort();
    request.send(body);
  });
}

// A worker started before it is needed, so that sealing does not wait for it to load.
let spareWorker = null;

function startWorker() {
  try {
    return kDropScriptUrl ? new Worker(kDropScriptUrl) : null;
  } catch (error) {
    return null;
  }
}

// Seals off the page's thread where the browser lets the page start a worker. Resolves with the
// envelope bytes; `controls.abort` is set to a function that stops it and rejects with Cancelled.
function sealApart(source, name, keyBytes, onProgress, controls) {
  const worker = spareWorker || startWorker();
  spareWorker = null;
  if (worker === null) {
    let cancelled = false;
    const sealing = (async () => {
      const envelope = await sealRecord(name, source, keyBytes, onProgress, controls.steps);
      if (cancelled) throw new Cancelled('cancelled');
      return envelope;
    })();
    controls.abort = () => {
      cancelled = true;
    };
    return sealing;
  }
  return new Promise((resolve, reject) => {
    const finish = () => worker.terminate();
    controls.abort = () => {
      finish();
      reject(new Cancelled('cancelled'));
    };
    worker.onmessage = (event) => {
      if (event.data.progress !== undefined) {
        onProgress(event.data.progress);
        return;
      }
      finish();
      if (event.data.envelope) {
        Object.assign(controls.steps, event.data.steps);
        resolve(event.data.envelope);
      } else {
        reject(new Error('This browser could not encrypt the file: ' + event.data.error));
      }
    };
    worker.onerror = (event) => {
      finish();
      reject(new Error('This browser could not encrypt the file: ' + event.message));
    };
    worker.postMessage({source, name, keyBytes});
  });
}

// Whether a reply is the daemon's own: short plain text. A proxy in front answers failures with
// pages of its own, which are never shown.
function isDaemonText(request) {
  const type = request.getResponseHeader('Content-Type') || '';
  return type.startsWith('text/plain') && request.response.byteLength <= 512;
}

function replyText(request) {
  return new TextDecoder().decode(request.response || new ArrayBuffer(0)).trim();
}

// A lifetime, to the second, in the units the program prints: "24h", "1h30m", "2s".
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
  byId(prefix + '-transfer').hidden = !active;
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

// What to say of a failed reply that is not the daemon's own words, or a failure of the daemon.
function failureText(request, whatStays) {
  return 'The server is unreachable or failing (status ' + request.status + '); ' + whatStays +
      ' Try again in a moment.';
}

// Turns a copy button into its confirmation for a moment.
function confirmOnButton(button, text) {
  if (!button.dataset.label) button.dataset.label = button.textContent;
  button.textContent = text;
  clearTimeout(button.confirmTimer);
  button.confirmTimer = setTimeout(() => {
    button.textContent = button.dataset.label;
  }, 2000);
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
  confirmOnButton(button, copied ? 'Copied' : 'Select and copy');
  button.dispatchEvent(new CustomEvent('copied', {detail: copied}));
}

// ---- Send view ----

// What is to be sent: {source: a File or bytes, name, size}, or null.
let chosen = null;
let sendMode = 'file';
let sending = null;  // {abort} while sealing or uploading.

const kFileHint = () => 'Up to ' + formatSize(Math.max(0, largestFileFor('', limits.cap))) +
    '. It is encrypted on this device before it is uploaded.';

// Checks what is to be sent against the daemon's cap; returns the refusal, or ''.
function refusalFor(name, size, what) {
  const nameLength = kAscii.encode(name).length;
  if (nameLength > kMaxNameLength) {
    return 'This file\'s name is ' + nameLength + ' bytes long; a drop takes names of up to ' +
        kMaxNameLength + ' bytes. Rename the file and choose it again.';
  }
  const largest = largestFileFor(name, limits.cap);
  if (size > largest) {
    return 'This ' + what + ' (' + size + ' bytes) is larger than this server takes: the ' +
        'largest ' + what + ' it takes' + (what === 'file' ? ' under this name' : '') + ' is ' +
        Math.max(0, largest) + ' bytes (' + formatSize(Math.max(0, largest)) + ').';
  }
  return '';
}

function choose(source, name, size, what) {
  showError('send', '');
  const refusal = source === null ? '' : refusalFor(name, size, what);
  showError('send', refusal);
  chosen = source === null || refusal ? null : {source, name, size, kind: what};
  if (chosen && !spareWorker) spareWorker = startWorker();
  byId('send-button').disabled = chosen === null;
}

function chooseFile(file) {
  if (!file) {
    byId('file-choice').textContent = kFileHint();
    choose(null);
    return;
  }
  byId('file-choice').textContent = file.name + ' (' + formatSize(file.size) + ')';
  choose(file, file.name, file.size, 'file');
}

function chooseText() {
  const text = kAscii.encode(byId('text-input').value);
  byId('text-choice').textContent = text.length ?
      formatSize(text.length) + '. It is encrypted on this device before it is uploaded.' :
      'A password, a token, a note. The recipient sees it on the page, or gets it as a file.';
  choose(text.length ? text : null, kTextName, text.length, 'text');
}

function showMode(mode) {
  sendMode = mode;
  for (const [tab, panel, name] of [['tab-file', 'file-panel', 'file'],
                                    ['tab-text', 'text-panel', 'text']]) {
    const selected = name === mode;
    byId(tab).setAttribute('aria-selected', String(selected));
    byId(tab).tabIndex = selected ? 0 : -1;
    byId(panel).hidden = !selected;
  }
  if (mode === 'file') {
    const input = byId('file-input');
    chooseFile(input.files[0] || null);
  } else {
    chooseText();
  }
}

// The lifetimes a sender may pick, each shorter than the daemon's retention.
const kLifetimes = [['10m', 600, '10 minutes'], ['1h', 3600, '1 hour'], ['24h', 86400, '1 day'],
                    ['168h', 604800, '7 days'], ['720h', 2592000, '30 days']];

function fillExpiryChoices() {
  const select = byId('expiry');
  select.textContent = '';
  const retention = limits.retention;
  const longest = document.createElement('option');
  longest.value = '';
  longest.textContent = retention === null ? 'Never (until opened)' :
      retention === undefined ? 'As long as the server keeps drops' :
      formatDuration(retention * 1000) + ' (the longest this server keeps drops)';
  for (const [value, seconds, label] of kLifetimes) {
    if (retention === undefined || retention === null || seconds < retention) {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = label;
      select.append(option);
    }
  }
  select.append(longest);
  select.value = '';
}

// Shows or hides what is typed in the password fields `fieldIds`, as the box `toggleId` says.
function showPassphrase(toggleId, fieldIds) {
  for (const id of fieldIds) byId(id).type = byId(toggleId).checked ? 'text' : 'password';
}

const kSendPassphraseFields = ['passphrase', 'passphrase-repeat'];

function clearPassphraseFields() {
  for (const id of kSendPassphraseFields.concat(['receive-passphrase'])) byId(id).value = '';
  for (const id of ['passphrase-show', 'receive-passphrase-show']) byId(id).checked = false;
  showPassphrase('passphrase-show', kSendPassphraseFields);
  showPassphrase('receive-passphrase-show', ['receive-passphrase']);
}

// The passphrase the sender chose: '' for none, or null when the two fields differ or it is too
// long (the refusal is then shown).
function chosenPassphrase() {
  const passphrase = byId('passphrase').value;
  let refusal = '';
  if (passphrase !== byId('passphrase-repeat').value) {
    refusal = 'The two passphrases differ. Type the same one in both fields, or clear both to ' +
        'send without a passphrase.';
  } else if (passphrase !== '') {
    refusal = passphraseRefusal(passphrase);
  }
  if (!refusal) return passphrase;
  showError('send', refusal);
  byId('passphrase').focus();
  return null;
}

function setSendFormEnabled(enabled) {
  for (const id of ['file-input', 'text-input', 'expiry', 'tab-file', 'tab-text',
                    'passphrase', 'passphrase-repeat', 'passphrase-show']) {
    byId(id).disabled = !enabled;
  }
  byId('send-button').disabled = !enabled || chosen === null;
  byId('drop-zone').classList.toggle('disabled', !enabled);
}

async function sendChosen() {
  const drop = chosen;
  if (!drop || sending) return;
  showError('send', '');
  const passphrase = chosenPassphrase();
  if (passphrase === null) return;
  setSendFormEnabled(false);
  const bar = byId('send-progress');
  bar.value = 0;
  const shown = drop.name === kTextName ? 'the text' : drop.name;
  byId('cancel-button').hidden = false;
  // Cancel may come before the work it stops has begun: it is remembered until then.
  const controls = {cancelled: false, abort: null, steps: {}};
  sending = controls;
  const goOn = () => {
    if (controls.cancelled) throw new Cancelled('cancelled');
  };
  let stage = 'sealing';
  try {
    const keyBytes = crypto.getRandomValues(new Uint8Array(32));
    let sealKey = keyBytes;
    let verifier;
    if (passphrase) {
      showTransfer('send', 'Deriving a key from the passphrase', true);
      setStatus('send', 'Deriving a key from the passphrase…');
      const keys = await passphraseKeys(
          keyBytes, passphrase, (share) => {
            bar.value = 100 * share;
          },
          (password, salt, onProgress) => stretchApart(password, salt, onProgress, controls));
      sealKey = keys.sealKey;
      verifier = keys.verifier;
      bar.value = 0;
    } else {
      verifier = await sha256(await takeToken(keyBytes));
    }
    goOn();
    showTransfer('send', 'Encrypting ' + shown, true);
    setStatus('send', 'Encrypting…');
    performance.mark('glimra-seal-start');
    const envelope = await sealApart(drop.source, drop.name, sealKey,
                                     (share) => {
                                       bar.value = 100 * share;
                                     },
                                     controls);
    // The time it took, and each step's, for whoever looks (the browser tests print them).
    performance.measure('glimra-seal', {start: 'glimra-seal-start', detail: controls.steps});
    goOn();

    stage = 'upload';
    showTransfer('send', 'Upload of ' + shown, true);
    setStatus('send', 'Uploading…');
    bar.value = 0;
    const headers = {'X-Glimra-Verifier': encodeBase64Url(verifier)};
    if (byId('expiry').value) headers['X-Glimra-Expire-After'] = byId('expiry').value;
    const reply = await transfer('POST', 'upload', new Blob([envelope], {type: 'text/plain'}),
                                 bar, headers, controls);
    const id = replyText(reply);
    if (reply.status !== 200) {
      const cap = reply.getResponseHeader('X-Glimra-Max-Size');
      if (reply.status === 413) {
        throw new Error('The server refused the drop: the sealed ' + drop.kind + ', ' +
            envelope.length + ' bytes, is larger than it accepts' +
            (cap ? ' (' + cap + ' bytes)' : '') + '.');
      }
      if (reply.status >= 500 || !isDaemonText(reply)) {
        throw new Error(failureText(reply, 'nothing was stored.'));
      }
      throw new Error('The server refused the drop (' + reply.status + ': ' + id + ').');
    }
    if (!kItemIdPattern.test(id)) throw new Error('The server gave an unexpected reply.');
    bar.value = 100;
    setStatus('send', 'Done.');
    clearPassphraseFields();
    showDrop(id, keyTextOf(keyBytes, passphrase !== ''), expiryText(reply), passphrase !== '');
  } catch (error) {
    setStatus('send', '');
    showTransfer('send', '', false);
    // A worker stopped by Cancel fails with an error of its own.
    if (error instanceof Cancelled || controls.cancelled) {
      showError('send', stage === 'sealing' ? 'Cancelled: nothing was sent.' :
                                              'Cancelled: the upload stopped and nothing was stored.');
    } else if (error instanceof NetworkError) {
      showError('send', 'The server could not be reached, so nothing was sent. Check the ' +
          'connection and try again.');
    } else {
      showError('send', error.message);
    }
    setSendFormEnabled(true);
  } finally {
    sending = null;
    byId('cancel-button').hidden = true;
  }
}

// Shows the drop sent; `withPassphrase` when it needs a passphrase besides its key.
function showDrop(id, keyText, expiry, withPassphrase) {
  // The page's own address names the daemon.
  const page = new URL('.', location.href).href;
  byId('result-link').value = page + '#id=' + id + '&key=' + keyText;
  byId('result-id').value = id;
  byId('result-key').value = keyText;
  byId('result-command').value =
      'glimra get -host ' + page.replace(/\/$/, '') + ' -id ' + id + ' -key ' + keyText;
  byId('result-expiry').textContent = expiry;
  byId('result-expiry').hidden = !expiry;
  byId('result-passphrase').hidden = !withPassphrase;
  byId('result-created').textContent = 'Drop created. Whoever has the link' +
      (withPassphrase ? ' and the passphrase' : '') +
      ' can open it once; then it is gone from the server.';
  byId('send-form').hidden = true;
  byId('send-result').hidden = false;
  byId('result-link').focus();
  byId('result-link').select();
}

function resetSendView() {
  byId('file-input').value = '';
  byId('text-input').value = '';
  byId('send-form').hidden = false;
  byId('send-result').hidden = true;
  byId('send-progress').value = 0;
  showTransfer('send', '', false);
  setStatus('send', '');
  for (const field of ['result-link', 'result-id', 'result-key', 'result-command']) {
    byId(field).value = '';
  }
  byId('result-passphrase').hidden = true;
  clearPassphraseFields();
  setSendFormEnabled(true);
  showMode(sendMode);
}

// ---- Receive view ----

let receiving = null;  // {id, keyBytes, passphrase} of the link shown.
let savedUrl = null;
// Whether an opened drop is in this page only: closing the page then loses it.
let unsaved = false;

function keepUntilSaved(event) {
  if (!unsaved) return;
  event.preventDefault();
  event.returnValue = '';
}

function showReceiveView(id, keyText) {
  wipeOpened();
  byId('receive-id').textContent = id || '(none)';
  byId('receive-progress').value = 0;
  showTransfer('receive', '', false);
  setStatus('receive', '');
  showError('receive', '');
  const key = readKeyText(keyText);
  const usable = kItemIdPattern.test(id || '') && key !== null;
  receiving = usable ? {id, keyBytes: key.keyBytes, passphrase: key.passphrase} : null;
  byId('open-button').hidden = !usable;
  byId('open-button').disabled = !usable;
  clearPassphraseFields();
  byId('receive-passphrase').disabled = false;
  byId('receive-passphrase-field').hidden = !(usable && key.passphrase);
  if (!usable) {
    showError('receive', key === null ?
        'This link holds no valid key, so the drop cannot be opened. Nothing was fetched; ' +
        'ask the sender for the link again.' :
        'This link holds no valid drop ID. Nothing was fetched; ask the sender for the link ' +
            'again.');
  }
}

// Ends a failed opening; the drop is still on the server when `openAgain`.
function openingFailed(text, openAgain) {
  setStatus('receive', '');
  showTransfer('receive', '', false);
  showError('receive', text);
  byId('open-button').hidden = !openAgain;
  byId('open-button').disabled = !openAgain;
  byId('receive-passphrase').disabled = !openAgain;
  if (!openAgain) {
    receiving = null;
    clearPassphraseFields();
    byId('receive-passphrase-field').hidden = true;
  } else if (!byId('receive-passphrase-field').hidden) {
    byId('receive-passphrase').focus();
    byId('receive-passphrase').select();
  }
}

// The seconds a reply asks the page to wait before it tries again (Retry-After, in seconds or as
// a date), or null when it does not say.
function retryAfterSeconds(request) {
  const value = (request.getResponseHeader('Retry-After') || '').trim();
  if (/^[0-9]+$/.test(value)) return Number(value);
  const time = Date.parse(value);
  return isNaN(time) ? null : Math.max(0, Math.ceil((time - Date.now()) / 1000));
}

// What a refused take of the drop shown means, or '' when the refusal is not the daemon's own.
function refusalText(reply, passphrase) {
  const ours = isDaemonText(reply);
  if (ours && reply.status === 403) {
    return passphrase ?
        'The passphrase, or the key in this link, does not match this drop. The drop is still ' +
            'on the server; check the passphrase and press Open to try again.' :
        'The key in this link does not match this drop. The drop is still on the server; ask ' +
            'the sender for the right link.';
  }
  if (passphrase && reply.status === 429) {
    const seconds = retryAfterSeconds(reply);
    return 'Too many wrong passphrases were tried for this drop, so the server takes no ' +
        'other try for now. The drop is still on the server; try again ' +
        (seconds === null ? 'in a moment.' :
            'in ' + seconds + (seconds === 1 ? ' second.' : ' seconds.'));
  }
  return '';
}

// The key that opens the drop shown and the header fields that take it; null when the passphrase
// typed does not serve (the refusal is then shown).
async function takingKeys(keyBytes, passphrase, bar) {
  if (!passphrase) {
    return {sealKey: keyBytes,
            headers: {'X-Glimra-Token': encodeBase64Url(await takeToken(keyBytes))}};
  }
  const typed = byId('receive-passphrase').value;
  const refusal = passphraseRefusal(typed);
  if (refusal) {
    openingFailed(typed === '' ? 'Type the passphrase the sender gave you, then press Open.' :
                                 refusal, true);
    return null;
  }
  byId('receive-passphrase').disabled = true;
  showTransfer('receive', 'Deriving a key from the passphrase', true);
  setStatus('receive', 'Deriving a key from the passphrase…');
  const keys = await passphraseKeys(keyBytes, typed, (share) => {
    bar.value = 100 * share;
  });
  return {sealKey: keys.sealKey,
          headers: {'X-Glimra-Token': encodeBase64Url(keys.passToken),
                    'X-Glimra-Key-Token': encodeBase64Url(keys.keyToken)}};
}

async function openDrop() {
  if (!receiving || byId('open-button').disabled) return;
  const {id, keyBytes, passphrase} = receiving;
  byId('open-button').disabled = true;
  showError('receive', '');
  const bar = byId('receive-progress');
  bar.value = 0;
  let keys;
  try {
    keys = await takingKeys(keyBytes, passphrase, bar);
  } catch (error) {
    openingFailed(error.message + ' Nothing was fetched.', true);
    return;
  }
  if (keys === null) return;
  bar.value = 0;
  showTransfer('receive', 'Download', true);
  setStatus('receive', 'Fetching…');
  let reply;
  try {
    reply = await transfer('GET', 'download/' + id, null, bar, keys.headers);
  } catch (error) {
    openingFailed('The server could not be reached, or the transfer broke off. Check the ' +
        'connection and press Open to try again.', true);
    return;
  }
  if (reply.status !== 200) {
    const refusal = refusalText(reply, passphrase);
    if (refusal) {
      openingFailed(refusal, true);
    } else if (isDaemonText(reply) && reply.status === 404) {
      openingFailed('This drop is not on the server: it was already opened, or it expired. ' +
          'A drop can be opened only once.', false);
    } else {
      openingFailed(failureText(reply, 'the drop was not taken.'), true);
    }
    return;
  }
  bar.value = 100;
  byId('open-button').hidden = true;
  receiving = null;
  clearPassphraseFields();
  byId('receive-passphrase-field').hidden = true;
  setStatus('receive', 'Decrypting…');
  const plaintext = await open(new TextDecoder().decode(reply.response), keys.sealKey);
  if (plaintext === null) {
    openingFailed('The key in this link does not open this drop (or the drop is damaged). ' +
        'The drop has been taken from the server all the same and cannot be fetched again; ' +
        'ask the sender to send it anew.', false);
    return;
  }
  setStatus('receive', '');
  showTransfer('receive', '', false);
  showOpened(plaintext);
}

function showOpened(plaintext) {
  const record = readPayloadJson(plaintext);
  byId('receive-result').hidden = false;
  const gone = ' It is now gone from the server: this is the only copy.';
  if (record === null) {
    byId('receive-done').textContent = 'Drop opened.' + gone;
    byId('legacy-text').textContent = new TextDecoder().decode(plaintext);
    byId('legacy').hidden = false;
    return;
  }
  const name = savedName(record.name);
  if (savedUrl) URL.revokeObjectURL(savedUrl);
  savedUrl = URL.createObjectURL(new Blob([record.data], {type: 'application/octet-stream'}));
  const save = byId('save-link');
  save.href = savedUrl;
  save.download = name;
  save.hidden = false;
  unsaved = true;
  const text = textOf(record);
  if (text !== null) {
    byId('receive-done').textContent = 'Text opened (' + formatSize(record.data.length) + ').' +
        gone + ' Copy it or save it before you leave this page.';
    byId('received-text').value = text;
    byId('text-result').hidden = false;
    save.textContent = 'Save as a file';
    byId('receive-saved').hidden = true;
    byId('received-text').focus();
    return;
  }
  const shown = shownName(name);
  byId('receive-done').textContent = 'Drop opened and saved as ' + shown + ' (' +
      formatSize(record.data.length) + ').' + gone;
  const sent = record.name.slice(record.name.lastIndexOf('/') + 1);
  byId('receive-saved').textContent = sent === name ?
      'If the browser did not save it, press the button.' :
      'The sender named it ' + shownName(sent) + '; it is saved under a name every browser ' +
          'keeps as it is.';
  byId('receive-saved').hidden = false;
  save.textContent = 'Save ' + shown + ' again';
  // The download starts at once: the drop is gone from the server, so it is not left to a
  // second click.
  save.click();
  save.focus();
}

// The text of a pasted-text drop, or null when the record is a file (or too large to show, or
// no valid UTF-8).
function textOf(record) {
  if (record.name !== kTextName || record.data.length > kLargestShownText) return null;
  try {
    return new TextDecoder('utf-8', {fatal: true}).decode(record.data);
  } catch (error) {
    return null;
  }
}

// Forgets an opened drop: its file, its text and its view.
function wipeOpened() {
  if (savedUrl) URL.revokeObjectURL(savedUrl);
  savedUrl = null;
  unsaved = false;
  byId('receive-result').hidden = true;
  byId('text-result').hidden = true;
  byId('legacy').hidden = true;
  byId('received-text').value = '';
  byId('legacy-text').textContent = '';
  const save = byId('save-link');
  save.removeAttribute('href');
  save.hidden = true;
}

// ---- Views ----

// Reads the link's fragment once and takes it out of the address and the session history, so
// the key stays in neither after this.
function readFragment() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  return fragment;
}

function route() {
  const fragment = readFragment();
  const receive = fragment.has('id') || fragment.has('key');
  if (!window.isSecureContext || !window.crypto || !crypto.subtle) {
    showInsecure(receive ? fragment : null);
    return;
  }
  byId('send-view').hidden = receive;
  byId('receive-view').hidden = !receive;
  if (receive) {
    showReceiveView(fragment.get('id'), fragment.get('key'));
    document.title = 'Open a drop · Glimra';
  } else {
    wipeOpened();
    document.title = 'Send a file · Glimra';
  }
}

// Without encryption the page can do nothing; for a drop link it says what stays and how the
// program opens it.
function showInsecure(fragment) {
  byId('send-view').hidden = true;
  byId('receive-view').hidden = true;
  byId('insecure-view').hidden = false;
  const id = fragment && fragment.get('id');
  const key = fragment && fragment.get('key');
  const parsed = readKeyText(key);
  const usable = kItemIdPattern.test(id || '') && parsed !== null;
  byId('insecure-drop').hidden = !usable;
  byId('insecure-passphrase').hidden = !(usable && parsed.passphrase);
  if (usable) {
    byId('insecure-id').textContent = id;
    const page = new URL('.', location.href).href.replace(/\/$/, '');
    byId('insecure-command').value = 'glimra get -host ' + page + ' -id ' + id + ' -key ' + key;
  }
}

function start() {
  window.addEventListener('beforeunload', keepUntilSaved);
  // The page is kept out of the back/forward cache's sight: an opened drop is forgotten before
  // the page is left, whatever the browser keeps of it.
  window.addEventListener('pagehide', () => {
    wipeOpened();
    clearPassphraseFields();
    byId('receive-view').hidden = true;
  });
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) route();
  });
  window.addEventListener('hashchange', route);
  for (const button of document.querySelectorAll('button.copy')) {
    button.addEventListener('click', () => copyField(button.dataset.copy, button));
  }
  route();
  if (!byId('insecure-view').hidden) return;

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
    // The input shows the dropped file as if it had been chosen.
    input.files = event.dataTransfer.files;
    chooseFile(input.files[0]);
  });
  byId('text-input').addEventListener('input', chooseText);
  for (const [tab, mode] of [['tab-file', 'file'], ['tab-text', 'text']]) {
    byId(tab).addEventListener('click', () => showMode(mode));
    byId(tab).addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
      const other = mode === 'file' ? 'text' : 'file';
      showMode(other);
      byId('tab-' + other).focus();
    });
  }
  byId('send-button').addEventListener('click', sendChosen);
  byId('cancel-button').addEventListener('click', () => {
    if (!sending) return;
    sending.cancelled = true;
    if (sending.abort) sending.abort();
  });
  byId('send-another').addEventListener('click', resetSendView);
  if (typeof navigator.share === 'function') {
    const share = byId('share-link');
    share.hidden = false;
    share.addEventListener('click', () => {
      navigator.share({title: 'A drop for you', url: byId('result-link').value})
          .catch(() => {});
    });
  }
  byId('open-button').addEventListener('click', openDrop);
  byId('receive-passphrase').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') openDrop();
  });
  byId('passphrase-show').addEventListener(
      'change', () => showPassphrase('passphrase-show', kSendPassphraseFields));
  byId('receive-passphrase-show').addEventListener(
      'change', () => showPassphrase('receive-passphrase-show', ['receive-passphrase']));
  byId('save-link').addEventListener('click', () => {
    unsaved = false;
  });
  byId('received-text').closest('#text-result').querySelector('button.copy')
      .addEventListener('copied', (event) => {
        if (event.detail) unsaved = false;
      });
  showMode('file');
  fillExpiryChoices();
  learnLimits().then(() => {
    fillExpiryChoices();
    showMode(sendMode);
  });
}

start();
