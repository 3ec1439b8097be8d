// The receive view: a link's drop opened on request (the passphrase asked for first when the key
// needs one), taken once, shown or saved, and wiped when the page is left. Loaded after drop.js and
// keys.js and before app.js, whose shared helpers it calls and which shows it.
'use strict';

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
