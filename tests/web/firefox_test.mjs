// The web page in Firefox ESR, driven over WebDriver BiDi by puppeteer-core, against the real daemon.
//
//   node tests/web/firefox_test.mjs --glimra build/glimra --output build/test-output/web-firefox
//
// Needs /usr/bin/firefox-esr and tests/web/node_modules; scripts/install-deps.sh installs both.
// Screenshots of the send result and of the opened drop go to the output directory.

import {after, before, beforeEach, describe, it} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {performance} from 'node:perf_hooks';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

const FIREFOX = '/usr/bin/firefox-esr';
const WAIT_MS = 30000;
const here = path.dirname(fileURLToPath(import.meta.url));

const {values: options} = parseArgs({
  options: {glimra: {type: 'string'}, output: {type: 'string'}},
});
if (!options.glimra || !options.output) {
  console.error('usage: node firefox_test.mjs --glimra GLIMRA --output DIRECTORY');
  process.exit(2);
}
const GLIMRA = path.resolve(options.glimra);
const OUTPUT = path.resolve(options.output);

// A missing browser or package is a failure with its remedy, never a quiet skip.
const missing = [];
if (!fs.existsSync(FIREFOX)) missing.push(FIREFOX + ' is not installed');
if (!fs.existsSync(path.join(here, 'node_modules', 'puppeteer-core'))) {
  missing.push('tests/web/node_modules has no puppeteer-core');
}
if (missing.length > 0) {
  console.error('the Firefox cases cannot run here: ' + missing.join('; ') +
                '. Run scripts/install-deps.sh.');
  process.exit(1);
}
const {default: puppeteer} = await import('puppeteer-core');

// Whatever the test started ends with it, even when a case or a hook throws or ctest's timeout
// sends SIGTERM: the after() hook is the rule, this is the last resort. Nothing here may throw: the
// test runner would take an exception for a failed test and keep the process alive.
const started = {pids: new Set(), directories: new Set()};
process.on('exit', () => {
  for (const pid of started.pids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  // A killed process goes a moment after kill() returns; until then Firefox still writes into its
  // profile. The event loop has stopped, so the wait blocks.
  if (started.pids.size > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 500);
  for (const directory of started.directories) {
    try {
      fs.rmSync(directory, {recursive: true, force: true, maxRetries: 5});
    } catch { /* the next run's temporary directory has another name */ }
  }
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

const temporaryDirectory = (prefix) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  started.directories.add(directory);
  return directory;
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port}, () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// A `glimra server` with the page on a free loopback port and a storage directory of its own.
async function startDaemon() {
  const directory = temporaryDirectory('glimra-firefox-daemon-');
  const port = await freePort();
  const config = path.join(directory, 'glimra.json');
  fs.writeFileSync(config, JSON.stringify({
    port: String(port), bind_address: '127.0.0.1', storage_path: path.join(directory, 'uploads'),
    max_file_size: 18643468, retention: '24h', web: true,
  }));
  const log = fs.openSync(path.join(directory, 'daemon.log'), 'w');
  const child = spawn(GLIMRA, ['server', '-config', config],
                      {cwd: directory, stdio: ['ignore', log, log]});
  fs.closeSync(log);
  started.pids.add(child.pid);
  for (let attempt = 0; attempt < 200 && child.exitCode === null; ++attempt) {
    if (await canConnect(port)) return {child, directory, base: `http://127.0.0.1:${port}`};
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error('the daemon did not come up; its output:\n' +
                  fs.readFileSync(path.join(directory, 'daemon.log'), 'utf8'));
}

// A seeded pattern of 64 KiB, repeated: quick to make even for the largest file.
function writeFile(directory, name, size, seed) {
  const pattern = Buffer.alloc(65536);
  for (let i = 0; i < pattern.length; ++i) pattern[i] = (seed * 7919 + i * 31 + (i >> 8)) % 256;
  const data = Buffer.alloc(size);
  for (let offset = 0; offset < size; offset += pattern.length) pattern.copy(data, offset);
  const file = path.join(directory, name);
  fs.writeFileSync(file, data);
  return {file, data};
}

const runGlimra = (args, cwd) =>
  spawnSync(GLIMRA, args, {cwd, encoding: 'utf8', timeout: 60000});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

describe('the page in Firefox ESR', () => {
  let daemon, work, downloads, browser, page;
  const consoleProblems = [];

  before(async () => {
    daemon = await startDaemon();
    work = temporaryDirectory('glimra-firefox-test-');
    downloads = path.join(work, 'downloads');
    fs.mkdirSync(downloads);
    fs.mkdirSync(path.join(work, 'sources'));
    fs.mkdirSync(path.join(work, 'profile'));
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: FIREFOX,
      headless: true,
      userDataDir: path.join(work, 'profile'),
      defaultViewport: {width: 1000, height: 900},
      // A download goes straight to `downloads`, under the name Firefox picks from the page's,
      // with no dialog. Firefox ESR 153 already saves without asking, so the folder (folderList 2
      // and dir) is what counts; the other two say the same for older versions.
      extraPrefsFirefox: {
        'browser.download.folderList': 2,
        'browser.download.dir': downloads,
        'browser.download.useDownloadDir': true,
        'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream',
      },
    });
    // Puppeteer starts Firefox in a process group of its own; its content processes go with it.
    started.pids.add(-browser.process().pid);
    page = await browser.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('console', (message) => {
      if (['error', 'warn'].includes(message.type())) {
        consoleProblems.push(`${message.type()}: ${message.text()}`);
      }
    });
    page.on('pageerror', (error) => consoleProblems.push('uncaught: ' + error.message));
  });

  // Each pid leaves `started` once its process is gone, so the last resort never hits a reused pid.
  after(async () => {
    if (browser) {
      const group = -browser.process().pid;
      await browser.close();
      started.pids.delete(group);
    }
    if (daemon) {
      process.kill(daemon.child.pid, 'SIGKILL');
      started.pids.delete(daemon.child.pid);
    }
    for (const directory of started.directories) fs.rmSync(directory, {recursive: true, force: true});
    started.directories.clear();
  });

  beforeEach(() => {
    for (const name of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, name));
  });

  // A fresh document, even when only the fragment differs from the page shown.
  async function load(url) {
    await page.goto('about:blank');
    await page.goto(url, {waitUntil: 'load'});
  }

  async function screenshot(name) {
    fs.mkdirSync(OUTPUT, {recursive: true});
    for (const [suffix, width, height] of [['', 1000, 900], ['-phone', 390, 844]]) {
      await page.setViewport({width, height});
      await page.screenshot({path: path.join(OUTPUT, name + suffix + '.png')});
    }
    await page.setViewport({width: 1000, height: 900});
  }

  const value = (selector) => page.$eval(selector, (element) => element.value);

  // Chooses `file` on the page and sends it; returns the drop's id and key.
  async function pageSend(file) {
    await load(daemon.base + '/');
    const input = await page.waitForSelector('#file-input');
    await input.uploadFile(file);
    await page.waitForSelector('#send-button:not([disabled])');
    await page.click('#send-button');
    await page.waitForSelector('#send-result', {visible: true});
    return {id: await value('#result-id'), key: await value('#result-key')};
  }

  function programSend(file) {
    const sent = runGlimra(['send', '-file', file, '-host', daemon.base, '-link'], work);
    assert.equal(sent.status, 0, sent.stdout + sent.stderr);
    const id = sent.stdout.match(/^ID: {2}(\S+)$/m)?.[1];
    const key = sent.stdout.match(/^KEY: (\S+)$/m)?.[1];
    const link = sent.stdout.match(/^(http:\/\/\S+)$/m)?.[1];
    assert.ok(id && key && link, sent.stdout);
    return {id, key, link};
  }

  // The one finished download: waits until the directory holds a file and no partial `.part`
  // file, and its contents stop changing.
  async function finishedDownload() {
    let previous = '';
    for (let waited = 0; waited < WAIT_MS; waited += 100) {
      const names = fs.readdirSync(downloads);
      const state = JSON.stringify(
          names.map((name) => [name, fs.statSync(path.join(downloads, name)).size]));
      if (names.length > 0 && !names.some((name) => name.endsWith('.part')) && state === previous) {
        assert.equal(names.length, 1, 'more than one download: ' + state);
        return {name: names[0], data: fs.readFileSync(path.join(downloads, names[0]))};
      }
      previous = state;
      await sleep(100);
    }
    assert.fail('no finished download; the directory holds ' +
                JSON.stringify(fs.readdirSync(downloads)));
  }

  it('page sends, the program gets an identical file', async () => {
    // A name the payload's JSON escapes ("<", ">", "&") and a letter beyond ASCII.
    const name = 'photo <1> & caf\u00e9.dat';
    const {file, data} = writeFile(path.join(work, 'sources'), name, 1500000, 2);
    const {id, key} = await pageSend(file);
    await screenshot('send-result');

    const receiver = fs.mkdtempSync(path.join(work, 'receiver-'));
    const got = runGlimra(['get', '-host', daemon.base, '-id', id, '-key', key], receiver);
    assert.equal(got.status, 0, got.stdout + got.stderr);
    assert.ok(fs.readFileSync(path.join(receiver, 'downloaded_' + name)).equals(data));
  });

  // Opening a drop saves it by itself, under the name in the save link's `download` attribute:
  // the page makes the name safe to save, so Firefox keeps it as it is. The second name is one
  // Firefox would rewrite if the page left it as it is.
  const receivedNames = [
    {name: 'report 2026 (final).bin', seed: 1, screenshot: 'receive-opened'},
    {name: '<b>bold<i>.html', seed: 3},
  ];
  for (const {name, seed, screenshot: view} of receivedNames) {
    it(`program sends, opening the link in the page saves ${JSON.stringify(name)}`, async () => {
      const {file, data} = writeFile(path.join(work, 'sources'), name, 300000, seed);
      const {id, key, link} = programSend(file);
      assert.equal(link, `${daemon.base}/#id=${id}&key=${key}`);

      await load(link);
      await page.click('#open-button');
      const save = await page.waitForSelector('#save-link', {visible: true});
      const savedAs = await save.evaluate((element) => element.download);
      if (view) await screenshot(view);

      const downloaded = await finishedDownload();
      assert.equal(downloaded.name, savedAs);
      assert.ok(downloaded.data.equals(data), 'the saved bytes differ from the sent file');
    });
  }

  it('sealing 5 MiB in the page, beside glimra send', async () => {
    const {file} = writeFile(path.join(work, 'sources'), 'five.bin', 5242880, 4);
    // The page's own measure around sealing, with what each step took.
    const sealTimes = [];
    for (let run = 0; run < 3; ++run) {
      await pageSend(file);
      const seal = await page.evaluate(() => {
        const entry = performance.getEntriesByName('glimra-seal')[0];
        return entry && {duration: entry.duration, steps: entry.detail};
      });
      assert.ok(seal, 'the page recorded no glimra-seal measure');
      sealTimes.push(seal);
    }
    const programTimes = [];
    for (let run = 0; run < 3; ++run) {
      const start = performance.now();
      const sent = runGlimra(['send', '-file', file, '-host', daemon.base], work);
      programTimes.push(performance.now() - start);
      assert.equal(sent.status, 0, sent.stdout + sent.stderr);
    }
    const {duration, steps} = sealTimes.sort((a, b) => a.duration - b.duration)[1];
    const byProgram = median(programTimes);
    const report = `firefox: sealing 5 MiB took ${duration.toFixed(0)} ms in the page (median ` +
        `of 3; of it read ${steps.read.toFixed(0)}, payload base64 ${steps.payload.toFixed(0)}, ` +
        `subtle.encrypt ${steps.cipher.toFixed(0)}, envelope base64 ${steps.text.toFixed(0)}), ` +
        `glimra send took ${byProgram.toFixed(0)} ms for sealing and upload (median of 3): ` +
        `${(duration / byProgram).toFixed(1)}x`;
    console.log(report);
    fs.mkdirSync(OUTPUT, {recursive: true});
    fs.writeFileSync(path.join(OUTPUT, 'sealing-time.txt'), report + '\n');
  });

  it('derives a passphrase drop\'s keys as OpenSSL does, in a worker', async () => {
    await load(daemon.base + '/');
    // From the key 00 01 .. 1f and the passphrase's UTF-8 bytes 70c3a4737377c3b6726420f09f9491,
    // computed with "openssl kdf ... HKDF" (no salt; the info strings "glimra passphrase salt v1",
    // "glimra passphrase key v1" and "glimra take token v1"), "openssl kdf -kdfopt n:65536
    // -kdfopt r:8 -kdfopt p:1 -kdfopt maxmem_bytes:100000000 ... SCRYPT" and "openssl dgst
    // -sha256"; tests/web/browser_test.py spells out each step.
    const expected = {
      salt: '41be9803e0eec85e8b639eeade18be18',
      stretched: '47708bbc8ee894005a91acbb3e1201cccd60c2cd8db6d4ccdf551bc53f2d4523',
      sealKey: '05a232a11c5d74473646f01e76991a8af453b1eff47766a9f3cb5187783ce138',
      keyToken: 'cf0a66598a6f142e3327cfdf2987fc5caadbc63b0534e6771db4b02e4df9319c',
      passToken: '775ab88a565d02472437c7144496fdcd2cc08fe79be8fad5519997db7e92cb43',
      verifier: '41521b401cf8051b5c6e03afc542aa1875b567eb6900a9ffc9670079919abdbb',
    };
    const {keys, milliseconds} = await page.evaluate(async (passphrase) => {
      const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      const key = Uint8Array.from({length: 32}, (_, i) => i);
      const started = performance.now();
      const derived = await passphraseKeys(key, passphrase);
      const milliseconds = performance.now() - started;
      return {keys: Object.fromEntries(Object.entries(derived).map(([n, b]) => [n, hex(b)])),
              milliseconds};
    }, 'p\u00e4ssw\u00f6rd \u{1f511}');
    assert.deepEqual(keys, expected);
    // scrypt alone, with an empty password too: answers of "openssl kdf -keylen 64 -kdfopt
    // pass:P -kdfopt salt:S -kdfopt n:N -kdfopt r:R -kdfopt p:P SCRYPT".
    const scryptCases = [
      ['password', 'NaCl', 1024, 8, 16, 'fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e7737663' +
       '4b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640'],
      ['', '', 16, 1, 1, '77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069d' +
       'ed0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906'],
    ];
    for (const [password, salt, cost, blockSize, parallel, answer] of scryptCases) {
      const got = await page.evaluate(async (...args) => {
        const text = new TextEncoder();
        const bytes = await scrypt(text.encode(args[0]), text.encode(args[1]), args[2], args[3],
                                   args[4], 64);
        return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      }, password, salt, cost, blockSize, parallel);
      assert.equal(got, answer, JSON.stringify([password, salt, cost]));
    }
    console.log(`firefox: a passphrase drop's keys (scrypt N=65536, r=8, p=1 in a worker) took ` +
                `${milliseconds.toFixed(0)} ms`);
  });

  it('the console had no errors or warnings from the page', () => {
    assert.deepEqual(consoleProblems, []);
  });
});
