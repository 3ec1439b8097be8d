// What the page derives from a drop's key: the key text, the take token, and for a drop that also
// needs a passphrase, the key that seals it and the tokens that take it. WebCrypto has no memory-
// hard derivation, so scrypt's middle (Salsa20/8, BlockMix, ROMix) is written out here; its outer
// PBKDF2-HMAC-SHA256 steps are built on WebCrypto's HMAC.
//
// The page loads this file after drop.js and before app.js; the page also starts a worker from it,
// which runs scrypt off the page's thread (see the end of this file).
'use strict';

// The take token proves to the daemon that a request comes from whoever holds the key: HKDF-SHA256
// of the key with no salt and this info string, 32 bytes; the upload carries its SHA-256 digest
// (the verifier), takes and deletes carry the token. The key itself never leaves the page.
const kTakeTokenInfo = 'glimra take token v1';

// A passphrase drop: its key text is this prefix and the padded base64url of a 32-byte key K. The
// passphrase P is stretched with scrypt under a salt drawn from K; the sealing key K2 is drawn from
// K and the stretched bytes S; the drop is taken with the take tokens of both K (TK) and K2 (TP),
// and its verifier is the first halves of SHA-256(TK) and SHA-256(TP).
const kPassphraseKeyPrefix = 'pass.';
const kPassphraseSaltInfo = 'glimra passphrase salt v1';
const kPassphraseKeyInfo = 'glimra passphrase key v1';
const kScryptCost = 65536;  // N; the work takes 128 * r * N bytes, 64 MiB.
const kScryptBlockSize = 8;  // r
const kScryptParallel = 1;   // p
// The longest passphrase, in bytes of UTF-8; an empty one is no passphrase.
const kMaxPassphraseLength = 1024;

const kUtf8 = new TextEncoder();

// HKDF-SHA256 of `inputKey` (bytes) with no salt and the text `info`; resolves with `length` bytes.
async function hkdfSha256(inputKey, info, length) {
  const base = await crypto.subtle.importKey('raw', inputKey, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await crypto.subtle.deriveBits(
      {name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: kUtf8.encode(info)},
      base, length * 8));
}

function takeToken(keyBytes) {
  return hkdfSha256(keyBytes, kTakeTokenInfo, 32);
}

async function sha256(bytes) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
}

// ---- scrypt ----

// PBKDF2-HMAC-SHA256 with one iteration: block i of the output is HMAC-SHA256(password, salt ||
// i as 4 bytes big-endian). WebCrypto's own PBKDF2 gives at most 256 bytes in Firefox, and scrypt's
// first step needs 128r, so the blocks are made here from WebCrypto's HMAC.
async function pbkdf2Sha256Once(password, salt, length) {
  // HMAC pads a key with zeros to its block, so a lone zero byte is the empty key, which WebCrypto
  // refuses.
  const key = await crypto.subtle.importKey(
      'raw', password.length > 0 ? password : new Uint8Array(1), {name: 'HMAC', hash: 'SHA-256'},
      false, ['sign']);
  const message = new Uint8Array(salt.length + 4);
  message.set(salt);
  const out = new Uint8Array(length);
  for (let at = 0, block = 1; at < length; at += 32, block++) {
    new DataView(message.buffer).setUint32(salt.length, block);
    const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, message));
    out.set(mac.subarray(0, Math.min(32, length - at)), at);
  }
  return out;
}

// Salsa20/8 of the 16 words of `x`, in place.
function salsa20x8(x) {
  const rotate = (value, count) => (value << count) | (value >>> (32 - count));
  let x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
  let x8 = x[8], x9 = x[9], x10 = x[10], x11 = x[11], x12 = x[12], x13 = x[13], x14 = x[14];
  let x15 = x[15];
  for (let round = 0; round < 8; round += 2) {
    // The columns.
    x4 ^= rotate(x0 + x12, 7); x8 ^= rotate(x4 + x0, 9);
    x12 ^= rotate(x8 + x4, 13); x0 ^= rotate(x12 + x8, 18);
    x9 ^= rotate(x5 + x1, 7); x13 ^= rotate(x9 + x5, 9);
    x1 ^= rotate(x13 + x9, 13); x5 ^= rotate(x1 + x13, 18);
    x14 ^= rotate(x10 + x6, 7); x2 ^= rotate(x14 + x10, 9);
    x6 ^= rotate(x2 + x14, 13); x10 ^= rotate(x6 + x2, 18);
    x3 ^= rotate(x15 + x11, 7); x7 ^= rotate(x3 + x15, 9);
    x11 ^= rotate(x7 + x3, 13); x15 ^= rotate(x11 + x7, 18);
    // The rows.
    x1 ^= rotate(x0 + x3, 7); x2 ^= rotate(x1 + x0, 9);
    x3 ^= rotate(x2 + x1, 13); x0 ^= rotate(x3 + x2, 18);
    x6 ^= rotate(x5 + x4, 7); x7 ^= rotate(x6 + x5, 9);
    x4 ^= rotate(x7 + x6, 13); x5 ^= rotate(x4 + x7, 18);
    x11 ^= rotate(x10 + x9, 7); x8 ^= rotate(x11 + x10, 9);
    x9 ^= rotate(x8 + x11, 13); x10 ^= rotate(x9 + x8, 18);
    x12 ^= rotate(x15 + x14, 7); x13 ^= rotate(x12 + x15, 9);
    x14 ^= rotate(x13 + x12, 13); x15 ^= rotate(x14 + x13, 18);
  }
  // The words wrap as they are stored.
  x[0] += x0; x[1] += x1; x[2] += x2; x[3] += x3; x[4] += x4; x[5] += x5; x[6] += x6; x[7] += x7;
  x[8] += x8; x[9] += x9; x[10] += x10; x[11] += x11; x[12] += x12; x[13] += x13; x[14] += x14;
  x[15] += x15;
}

// BlockMix of the 2r 16-word blocks of `input` into `output`: each block in turn is xored into
// the running block `x` and mixed; the even steps' results come first, then the odd ones'.
function blockMix(input, output, r, x) {
  x.set(input.subarray((2 * r - 1) * 16, 2 * r * 16));
  for (let block = 0; block < 2 * r; block++) {
    for (let i = 0; i < 16; i++) x[i] ^= input[block * 16 + i];
    salsa20x8(x);
    output.set(x, ((block & 1) * r + (block >> 1)) * 16);
  }
}

// ROMix of `block` (32r words) in place, with N blocks of memory; tells `onProgress` each 1/64th.
function roMix(block, cost, r, onProgress) {
  const words = 32 * r;
  const memory = new Uint32Array(words * cost);
  let current = Uint32Array.from(block);
  let next = new Uint32Array(words);
  const x = new Uint32Array(16);
  const step = Math.max(1, cost >> 5);
  for (let i = 0; i < cost; i++) {
    memory.set(current, i * words);
    blockMix(current, next, r, x);
    [current, next] = [next, current];
    if ((i + 1) % step === 0) onProgress((i + 1) / (2 * cost));
  }
  for (let i = 0; i < cost; i++) {
    // Integerify: the first word of the last 16-word block; N is a power of two below 2^32.
    const from = (current[words - 16] & (cost - 1)) * words;
    for (let k = 0; k < words; k++) current[k] ^= memory[from + k];
    blockMix(current, next, r, x);
    [current, next] = [next, current];
    if ((i + 1) % step === 0) onProgress((cost + i + 1) / (2 * cost));
  }
  block.set(current);
}

// scrypt of the bytes `password` and `salt`; resolves with `length` bytes. `cost` (N) is a power
// of two. Tells `onProgress` the share done, from 0 to 1.
async function scrypt(password, salt, cost, r, parallel, length, onProgress = () => {}) {
  const bytes = await pbkdf2Sha256Once(password, salt, parallel * 128 * r);
  const view = new DataView(bytes.buffer);
  const words = new Uint32Array(bytes.length / 4);
  for (let i = 0; i < words.length; i++) words[i] = view.getUint32(i * 4, true);
  for (let lane = 0; lane < parallel; lane++) {
    roMix(words.subarray(lane * 32 * r, (lane + 1) * 32 * r), cost, r,
          (share) => onProgress((lane + share) / parallel));
  }
  for (let i = 0; i < words.length; i++) view.setUint32(i * 4, words[i], true);
  return pbkdf2Sha256Once(password, bytes, length);
}

// ---- The key text ----

// Reads a key text: padded base64url of 16 or 32 bytes (the program makes 32), or "pass." and
// that of 32 bytes. Returns {keyBytes, passphrase} (whether the drop also needs a passphrase), or
// null for any other text.
function readKeyText(text) {
  if (typeof text !== 'string') return null;
  const passphrase = text.startsWith(kPassphraseKeyPrefix);
  const bytes = decodeBase64(passphrase ? text.slice(kPassphraseKeyPrefix.length) : text, true);
  if (bytes === null) return null;
  const usable = passphrase ? bytes.length === 32 : bytes.length === 16 || bytes.length === 32;
  return usable ? {keyBytes: bytes, passphrase} : null;
}

function keyTextOf(keyBytes, passphrase) {
  return (passphrase ? kPassphraseKeyPrefix : '') + encodeBase64Url(keyBytes);
}

// ---- A passphrase's keys ----

// What is wrong with a passphrase as typed, in words, or '' when it serves.
function passphraseRefusal(passphrase) {
  const length = kUtf8.encode(passphrase).length;
  if (length === 0) return 'Type the passphrase.';
  if (length > kMaxPassphraseLength) {
    return 'The passphrase is ' + length + ' bytes long; it may have at most ' +
        kMaxPassphraseLength + ' bytes.';
  }
  return '';
}

// The keys of a passphrase drop of key `keyBytes` and the passphrase text `passphrase` (its UTF-8
// bytes as typed, without normalisation). `stretch(password, salt, onProgress)` resolves with S;
// by default it runs scrypt in a worker. Resolves with {salt, stretched, sealKey, keyToken,
// passToken, verifier}, all bytes.
async function passphraseKeys(keyBytes, passphrase, onProgress = () => {}, stretch = stretchApart) {
  const salt = await hkdfSha256(keyBytes, kPassphraseSaltInfo, 16);
  const stretched = await stretch(kUtf8.encode(passphrase), salt, onProgress);
  const joined = new Uint8Array(keyBytes.length + stretched.length);
  joined.set(keyBytes);
  joined.set(stretched, keyBytes.length);
  const sealKey = await hkdfSha256(joined, kPassphraseKeyInfo, 32);
  joined.fill(0);
  const keyToken = await takeToken(keyBytes);
  const passToken = await takeToken(sealKey);
  const verifier = new Uint8Array(32);
  verifier.set((await sha256(keyToken)).subarray(0, 16));
  verifier.set((await sha256(passToken)).subarray(0, 16), 16);
  return {salt, stretched, sealKey, keyToken, passToken, verifier};
}

function stretchHere(password, salt, onProgress) {
  return scrypt(password, salt, kScryptCost, kScryptBlockSize, kScryptParallel, 32, onProgress);
}

// Stretches in a worker where the browser lets the page start one, so that the page stays
// responsive; here otherwise. With a worker, `controls.abort` is set to a function that stops it
// and rejects the promise.
function stretchApart(password, salt, onProgress, controls = {}) {
  let worker = null;
  try {
    worker = kKeysScriptUrl ? new Worker(kKeysScriptUrl) : null;
  } catch (error) {
    worker = null;
  }
  if (worker === null) return stretchHere(password, salt, onProgress);
  return new Promise((resolve, reject) => {
    controls.abort = () => {
      worker.terminate();
      reject(new Error('stopped'));
    };
    worker.onmessage = (event) => {
      if (event.data.progress !== undefined) {
        onProgress(event.data.progress);
        return;
      }
      worker.terminate();
      if (event.data.stretched) {
        resolve(event.data.stretched);
      } else {
        reject(new Error('This browser could not derive a key from the passphrase: ' +
            event.data.error));
      }
    };
    worker.onerror = (event) => {
      worker.terminate();
      reject(new Error('This browser could not derive a key from the passphrase: ' +
          event.message));
    };
    worker.postMessage({password, salt});
  });
}

// ---- The worker: stretches what the page sends it ----

// Message in: {password, salt}. Messages out: {progress} while it works, then {stretched} or
// {error}.
function serveStretching() {
  self.onmessage = async (event) => {
    const {password, salt} = event.data;
    try {
      const stretched = await stretchHere(password, salt,
                                          (share) => self.postMessage({progress: share}));
      self.postMessage({stretched}, [stretched.buffer]);
    } catch (error) {
      self.postMessage({error: String(error)});
    }
  };
}

// The worker's address: this file's own, known only while it first runs on the page.
const kKeysScriptUrl =
    typeof document !== 'undefined' && document.currentScript ? document.currentScript.src : '';

if (typeof document === 'undefined') serveStretching();
