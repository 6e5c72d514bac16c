// Starts what the browser suite talks to: depot from build/depot in a scratch folder, a static
// server for the test pages on a second loopback origin, and Debian's chromium.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const suiteDir = resolve(fileURLToPath(new URL('..', import.meta.url)));
export const repoRoot = resolve(suiteDir, '../..');
export const buildDir = join(repoRoot, 'build');
export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

// Every wait in the suite is bounded by this, so a broken page fails instead of hanging.
export const WAIT_MS = 30000;

export async function scratchDir(tag) {
  return mkdtemp(join(tmpdir(), `depot-browser-${tag}-`));
}

function freePort(host) {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, host, () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

async function waitForPort(port, host, child) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`depot exited with status ${child.exitCode}`);
    const open = await new Promise((done) => {
      const socket = connect(port, host, () => { socket.end(); done(true); });
      socket.once('error', () => done(false));
    });
    if (open) return;
    await new Promise((pause) => setTimeout(pause, 50));
  }
  throw new Error(`depot did not listen on ${host}:${port}`);
}

// depot with the README's settings, its links pointing at itself (ApiUrl = its own origin)
// unless it sits behind something else; `fresh` leaves its folder as empty as a new user's;
// `moreSettings` are further lines of [app].
export async function startDepot({ apiUrl, fresh = false, moreSettings = '' } = {}) {
  const dir = await scratchDir('depot');
  const port = await freePort('127.0.0.1');
  const origin = `http://127.0.0.1:${port}`;
  await mkdir(join(dir, 'conf'));
  await writeFile(join(dir, 'conf/app.ini'), `[app]\nHttpPort = ${port}\nApiUrl = ${apiUrl ?? origin}\n${moreSettings}`);
  if (!fresh) await mkdir(join(dir, 'download/files/json'), { recursive: true });
  const child = spawn(join(buildDir, 'depot'), [], {
    cwd: dir,
    env: { ...process.env, DEPOT_MODE: 'release' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  await waitForPort(port, '127.0.0.1', child);
  return {
    dir,
    origin,
    log: () => log,
    stop: () => new Promise((done) => {
      if (child.exitCode !== null) return done();
      child.once('exit', done);
      child.kill('SIGTERM');
    }),
  };
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.woff': 'font/woff', '.woff2': 'font/woff2', '.ttf': 'font/ttf', '.webm': 'video/webm',
};

// The test pages, the recipes and the widget libraries, read-only, from a second loopback
// origin (127.0.0.2), so every call to depot is cross-origin as on a real site.
export async function startPageServer() {
  const host = '127.0.0.2';
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = join(suiteDir, path);
    if (!file.startsWith(suiteDir + '/')) {
      response.writeHead(404).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': contentTypes[extname(file)] || 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, host, done));
  return {
    origin: `http://${host}:${server.address().port}`,
    stop: () => new Promise((done) => server.close(done)),
  };
}

export async function launchChromium() {
  return puppeteer.launch({
    executablePath: chromiumPath,
    headless: true,
    defaultViewport: { width: 1000, height: 800 },
    userDataDir: await scratchDir('profile'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows', '--disable-background-timer-throttling'],
  });
}

// Small real images made by chromium itself (a canvas drawn and encoded as PNG, JPEG and WebP),
// plus a text file, written to `dir` for file choosers.
export async function makeFixtures(page, dir) {
  const encoded = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 96;
    canvas.height = 64;
    const context = canvas.getContext('2d');
    context.fillStyle = '#1e6fd9';
    context.fillRect(0, 0, 96, 64);
    context.fillStyle = '#ffd400';
    context.beginPath();
    context.arc(48, 32, 22, 0, 2 * Math.PI);
    context.fill();
    const encode = (type) => new Promise((done) => canvas.toBlob(async (blob) => {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      done({ type: blob.type, base64: btoa(String.fromCharCode(...bytes)) });
    }, type, 0.9));
    return Promise.all(['image/png', 'image/jpeg', 'image/webp'].map(encode));
  });
  const files = {};
  for (const [name, { type, base64 }] of [['dot.png', encoded[0]], ['dot.jpg', encoded[1]], ['dot.webp', encoded[2]]]) {
    if (type !== `image/${name === 'dot.jpg' ? 'jpeg' : name.split('.')[1]}`) throw new Error(`chromium made ${type} for ${name}`);
    files[name] = join(dir, name);
    await writeFile(files[name], Buffer.from(base64, 'base64'));
  }
  files['notes.txt'] = join(dir, 'notes.txt');
  await writeFile(files['notes.txt'], 'not an image\n');
  return files;
}

// A 2x2 24-bit BMP: an image type browsers and editors accept but depot refuses.
export function tinyBmp() {
  const rowBytes = 8;
  const size = 54 + rowBytes * 2;
  const bytes = Buffer.alloc(size, 0);
  bytes.write('BM', 0);
  bytes.writeUInt32LE(size, 2);
  bytes.writeUInt32LE(54, 10);
  bytes.writeUInt32LE(40, 14);
  bytes.writeInt32LE(2, 18);
  bytes.writeInt32LE(2, 22);
  bytes.writeUInt16LE(1, 26);
  bytes.writeUInt16LE(24, 28);
  bytes.writeUInt32LE(rowBytes * 2, 34);
  bytes.fill(0x80, 54);
  return bytes;
}

// Waits (bounded) until `fn` is true in the page; on a timeout the error names what was awaited.
export async function waitInPage(page, what, fn, ...args) {
  try {
    await page.waitForFunction(fn, { timeout: WAIT_MS, polling: 100 }, ...args);
  } catch (error) {
    throw new Error(`timed out waiting for ${what}: ${error.message}`);
  }
}

export const pause = (ms) => new Promise((done) => setTimeout(done, ms));
