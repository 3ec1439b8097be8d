// The send view: choosing a file or a text, its lifetime and an optional passphrase, sealing and
// uploading it, and showing the drop's link, id, key and command. Loaded after drop.js and keys.js
// and before app.js, whose shared helpers it calls and which shows it.
'use strict';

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
