// What a drop is, for the page and its sealing worker: the payload JSON {"filename":...,"data":...}
// sealed with AES-256-GCM under a fresh key and a fresh 12-byte nonce, sent as the padded base64url
// text of nonce, ciphertext and tag, the same as the glimra program makes. Base64, the payload
// record, sealing and opening.
//
// The page loads this file before app.js; the page also starts a worker from it, which seals off
// the page's thread (see the end of this file).
'use strict';

// The most a drop holds, in bytes of the file: what the program promises.
const kMaxFileSize = 10485760;
const kNonceSize = 12;
const kTagSize = 16;

// ---- Base64, padded, in the standard and the URL-safe alphabet ----

// Engines that have it encode and decode natively; others use the tables below.
const kNativeBase64 = typeof Uint8Array.prototype.toBase64 === 'function' &&
    typeof Uint8Array.fromBase64 === 'function';
const kStandardAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const kUrlAlphabet = kStandardAlphabet.slice(0, 62) + '-_';
const kPad = 61;  // '='

function encodeTable(alphabet) {
  return Uint8Array.from(alphabet, (character) => character.charCodeAt(0));
}

function decodeTable(alphabet) {
  const table = new Int16Array(256).fill(-1);
  for (let value = 0; value < 64; value++) table[alphabet.charCodeAt(value)] = value;
  return table;
}

const kEncodeTables = {standard: encodeTable(kStandardAlphabet), url: encodeTable(kUrlAlphabet)};
const kDecodeTables = {standard: decodeTable(kStandardAlphabet), url: decodeTable(kUrlAlphabet)};
const kAscii = new TextEncoder();

function base64Length(size) {
  return Math.ceil(size / 3) * 4;
}

// Writes the padded base64 of `bytes` into `out` from `offset` as ASCII bytes; returns the end.
function encodeBase64Into(bytes, out, offset, urlSafe, native = kNativeBase64) {
  if (native) {
    const text = bytes.toBase64({alphabet: urlSafe ? 'base64url' : 'base64'});
    return offset + kAscii.encodeInto(text, out.subarray(offset)).written;
  }
  const table = urlSafe ? kEncodeTables.url : kEncodeTables.standard;
  const whole = bytes.length - bytes.length % 3;
  let at = offset;
  for (let i = 0; i < whole; i += 3) {
    const group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[at] = table[group >>> 18];
    out[at + 1] = table[(group >>> 12) & 63];
    out[at + 2] = table[(group >>> 6) & 63];
    out[at + 3] = table[group & 63];
    at += 4;
  }
  if (whole < bytes.length) {
    const second = whole + 1 < bytes.length ? bytes[whole + 1] : 0;
    const group = (bytes[whole] << 16) | (second << 8);
    out[at] = table[group >>> 18];
    out[at + 1] = table[(group >>> 12) & 63];
    out[at + 2] = whole + 1 < bytes.length ? table[(group >>> 6) & 63] : kPad;
    out[at + 3] = kPad;
    at += 4;
  }
  return at;
}

// As encodeBase64Into, in pieces, telling `onProgress` the share done every hundredth or so.
function encodeBase64InPieces(bytes, out, offset, urlSafe, onProgress) {
  // A multiple of 3, so that only the last piece is padded.
  const kPiece = 3 << 14;
  const step = Math.max(kPiece, Math.floor(bytes.length / 100));
  let at = offset;
  let told = 0;
  for (let start = 0; start < bytes.length; start += kPiece) {
    at = encodeBase64Into(bytes.subarray(start, start + kPiece), out, at, urlSafe);
    if (start + kPiece - told >= step || start + kPiece >= bytes.length) {
      told = start + kPiece;
      onProgress(Math.min(1, told / bytes.length));
    }
  }
  return at;
}

function encodeBase64(bytes, urlSafe = false, native = kNativeBase64) {
  if (native) return bytes.toBase64({alphabet: urlSafe ? 'base64url' : 'base64'});
  const out = new Uint8Array(base64Length(bytes.length));
  encodeBase64Into(bytes, out, 0, urlSafe, false);
  return new TextDecoder().decode(out);
}

function encodeBase64Url(bytes) {
  return encodeBase64(bytes, true);
}

// Decodes padded base64: line breaks anywhere are skipped, the rest must be whole groups of four
// with "=" only at the end. Returns null for any other text.
function decodeBase64(text, urlSafe, native = kNativeBase64) {
  if (text.includes('\n') || text.includes('\r')) text = text.replace(/[\r\n]/g, '');
  if (text.length % 4 !== 0) return null;
  if (native) {
    // The native decoder also skips spaces, tabs and form feeds, which the format does not.
    if (text.includes(' ') || text.includes('\t') || text.includes('\f')) return null;
    try {
      return Uint8Array.fromBase64(
          text, {alphabet: urlSafe ? 'base64url' : 'base64', lastChunkHandling: 'loose'});
    } catch (error) {
      return null;
    }
  }
  const table = urlSafe ? kDecodeTables.url : kDecodeTables.standard;
  let padding = 0;
  while (padding < 2 && padding < text.length && text.charCodeAt(text.length - 1 - padding) === kPad) {
    padding++;
  }
  const length = text.length - padding;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  let at = 0;
  let group = 0;
  for (let i = 0; i < length; i++) {
    const code = text.charCodeAt(i);
    const value = code < 256 ? table[code] : -1;
    if (value < 0) return null;
    group = (group << 6) | value;
    if ((i & 3) === 3) {
      out[at] = group >>> 16;
      out[at + 1] = (group >>> 8) & 255;
      out[at + 2] = group & 255;
      at += 3;
      group = 0;
    }
  }
  // The last group: 2 or 3 characters and its padding; "x===" has no whole byte.
  const rest = length & 3;
  if (rest === 1) return null;
  if (rest === 2) out[at] = group >>> 4;
  if (rest === 3) {
    out[at] = group >>> 10;
    out[at + 1] = (group >>> 2) & 255;
  }
  return out;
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

function payloadEnds(name) {
  return [kAscii.encode('{"filename":"' + escapeName(name) + '","data":"'), kAscii.encode('"}')];
}

// The payload JSON of a name and its data as bytes of UTF-8; the data's base64 is written in
// pieces, each reported to `onProgress` as the share done.
function payloadBytes(name, data, onProgress = () => {}) {
  const [head, tail] = payloadEnds(name);
  const out = new Uint8Array(head.length + base64Length(data.length) + tail.length);
  out.set(head);
  const end = encodeBase64InPieces(data, out, head.length, false, onProgress);
  out.set(tail, end);
  return out;
}

// The bytes of a Blob (a file). A worker reads them at once, which is quicker than the promise.
async function bytesOf(blob) {
  if (typeof FileReaderSync === 'function') {
    return new Uint8Array(new FileReaderSync().readAsArrayBuffer(blob));
  }
  return new Uint8Array(await blob.arrayBuffer());
}

// The size of the sealed text of a file of `size` bytes under `name`.
function sealedSize(name, size) {
  const [head, tail] = payloadEnds(name);
  return base64Length(kNonceSize + head.length + base64Length(size) + tail.length + kTagSize);
}

// The largest file that seals under `name` into at most `cap` bytes, and at most kMaxFileSize;
// -1 when not even an empty one does.
function largestFileFor(name, cap) {
  if (sealedSize(name, 0) > cap) return -1;
  let low = 0;
  let high = kMaxFileSize;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (sealedSize(name, middle) <= cap) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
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

// ---- The seal ----

// Seals the payload record of `name` and `data` (bytes, or a Blob) under `keyBytes` with a fresh
// nonce; resolves with the envelope text as bytes of ASCII. Reports progress from 0 to 1 to
// `onProgress`, and the milliseconds each step took to `steps` ({read, payload, cipher, text}).
async function sealRecord(name, data, keyBytes, onProgress = () => {}, steps = {}) {
  // Reading takes about a tenth, the base64 layers about a third, the cipher the rest in one step.
  let started = performance.now();
  const lap = (step) => {
    const now = performance.now();
    steps[step] = now - started;
    started = now;
  };
  const bytes = data instanceof Blob ? await bytesOf(data) : data;
  lap('read');
  const plaintext = payloadBytes(name, bytes, (share) => onProgress(0.1 + 0.3 * share));
  lap('payload');
  const key = await crypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['encrypt']);
  const nonce = crypto.getRandomValues(new Uint8Array(kNonceSize));
  const sealed = new Uint8Array(
      await crypto.subtle.encrypt({name: 'AES-GCM', iv: nonce}, key, plaintext));
  lap('cipher');
  onProgress(0.8);
  const out = new Uint8Array(base64Length(kNonceSize + sealed.length));
  // The nonce is four whole groups of three, so the nonce and the rest encode apart.
  const end = encodeBase64Into(nonce, out, 0, true);
  encodeBase64InPieces(sealed, out, end, true, (share) => onProgress(0.8 + 0.2 * share));
  lap('text');
  return out;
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

// ---- The worker: seals what the page sends it ----

// Message in: {source: a File or bytes, name, keyBytes}. Messages out: {progress} while sealing,
// then {envelope, steps} (the bytes handed over, and what each step took) or {error}.
function serveSealing() {
  self.onmessage = async (event) => {
    const {source, name, keyBytes} = event.data;
    try {
      const steps = {};
      const envelope = await sealRecord(name, source, keyBytes,
                                        (share) => self.postMessage({progress: share}), steps);
      self.postMessage({envelope, steps}, [envelope.buffer]);
    } catch (error) {
      self.postMessage({error: String(error)});
    }
  };
}

// The worker's address: this file's own, known only while it first runs on the page.
const kDropScriptUrl =
    typeof document !== 'undefined' && document.currentScript ? document.currentScript.src : '';

if (typeof document === 'undefined') serveSealing();
