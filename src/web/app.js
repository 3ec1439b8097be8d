// Sends and opens drops in the browser: what both views share (names as shown and saved, the
// daemon's limits, transfers, sealing in a worker, status lines) and which view a visit shows. The
// views are send.js and receive.js; drop.js and keys.js say what a drop is and what its
// key gives. All load before this file, which starts the page. The key travels only in the
// fragment of the link, which browsers never send to a server, and a passphrase nowhere. Every
// address the page uses is relative to its own.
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
