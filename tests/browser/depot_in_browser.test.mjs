// depot as web pages use it, in Debian's chromium: the README's upload recipes in each widget and
// editor, links that open, a video that seeks, a JSON save that downloads, SVG that stays inert.
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  WAIT_MS, buildDir, launchChromium, makeFixtures, pause, scratchDir, startDepot, startPageServer,
  tinyBmp, waitInPage,
} from './support/harness.mjs';

const ONLY_IMAGES = '上传失败!只允许png,jpg,gif,jpeg,webp,svg文件';
const IMAGES = ['dot.png', 'dot.jpg', 'dot.webp'];
const shotsDir = join(buildDir, 'browser-screenshots');

let depot;
let pages;
let browser;
let files;

before(async () => {
  [depot, pages, browser] = await Promise.all([startDepot(), startPageServer(), launchChromium()]);
  await mkdir(shotsDir, { recursive: true });
  const page = await browser.newPage();
  await page.goto(`${pages.origin}/pages/fetch.html`);
  const dir = await scratchDir('fixtures');
  files = await makeFixtures(page, dir);
  files['dot.bmp'] = join(dir, 'dot.bmp');
  await writeFile(files['dot.bmp'], tinyBmp());
  await page.close();
});

after(async () => {
  await browser?.close();
  await Promise.all([depot?.stop(), pages?.stop()]);
});

// A page of the suite with depot's origin handed over; page errors fail the test at the end.
async function openPage(name) {
  const page = await browser.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  page.on('dialog', async (dialog) => {
    page.dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  await page.goto(`${pages.origin}/pages/${name}.html?depot=${encodeURIComponent(depot.origin)}`);
  return page;
}

async function finish(page, screenshot) {
  if (screenshot) await page.screenshot({ path: join(shotsDir, screenshot), fullPage: true });
  const errors = page.errors;
  await page.close();
  assert.deepEqual(errors, [], 'the page threw');
}

// A widget still settling (FilePond animates its drop area in) can swallow a click, so the click
// is tried again, a bounded number of times, until the file chooser opens.
async function chooseFiles(page, selector, names) {
  await page.waitForSelector(selector, { visible: true, timeout: WAIT_MS });
  const attempts = 5;
  for (let attempt = 1; ; ++attempt) {
    try {
      const [chooser] = await Promise.all([
        page.waitForFileChooser({ timeout: WAIT_MS / attempts }), page.click(selector)]);
      await chooser.accept(names.map((name) => files[name]));
      return;
    } catch (error) {
      if (attempt === attempts || !/FileChooser/.test(String(error))) throw error;
    }
  }
}

// The links of the three images: on depot, under /files/img/, one per type, and each loads in
// this page as the 96x64 image that was sent.
async function assertImageLinks(page, links) {
  const pattern = new RegExp(`^${depot.origin.replace(/\./g, '\\.')}/files/img/\\d{6}/\\d{14}\\.(png|jpg|webp)$`);
  assert.equal(links.length, 3, `three links: ${links}`);
  for (const link of links) assert.match(link, pattern);
  assert.deepEqual(links.map((link) => link.split('.').pop()).sort(), ['jpg', 'png', 'webp']);
  const widths = await page.evaluate((sources) => Promise.all(sources.map((src) => new Promise((done) => {
    const image = new Image();
    image.onload = () => done(image.naturalWidth);
    image.onerror = () => done(0);
    image.src = src;
  }))), links);
  assert.deepEqual(widths, [96, 96, 96], `natural widths of ${links}`);
}

// Images shown in the page (or a frame of it): their links, once every one has loaded.
async function shownImages(frame, selector) {
  await waitInPage(frame, `three loaded images at ${selector}`, (css) => {
    const images = [...document.querySelectorAll(css)];
    return images.length === 3 && images.every((image) => image.complete && image.naturalWidth > 0);
  }, selector);
  return frame.$$eval(selector, (images) => images.map((image) => image.src));
}

function postsTo(route) {
  return depot.log().split('\n').filter((line) => line.includes(`POST     "${route}"`)).length;
}

function preflightsOf(route) {
  return depot.log().split('\n').filter((line) => / \| 204 \|/.test(line) && line.includes(`OPTIONS  "${route}"`)).length;
}

test('a cross-origin upload through a preflight shows the stored image from its link', async () => {
  const page = await openPage('fetch');
  const preflights = preflightsOf('/upload_img');
  const result = await page.evaluate(async (pngBase64) => {
    const bytes = Uint8Array.from(atob(pngBase64), (c) => c.charCodeAt(0));
    const form = new FormData();
    form.append('file', new Blob([bytes], { type: 'image/png' }), 'preflighted.png');
    // A header outside the CORS-safelisted ones makes the browser ask with OPTIONS first.
    const response = await fetch(DEPOT + '/upload_img', {
      method: 'POST', body: form, headers: { 'X-Requested-With': 'XMLHttpRequest' },
    });
    const reply = await response.json();
    const image = document.createElement('img');
    document.body.append(image);
    await new Promise((done) => { image.onload = image.onerror = done; image.src = reply.data.path_url; });
    return { reply, width: image.naturalWidth };
  }, (await readFile(files['dot.png'])).toString('base64'));
  assert.equal(result.reply.code, 0);
  assert.match(result.reply.data.path_url, /\/files\/img\/\d{6}\/\d{14}\.png$/);
  assert.equal(result.width, 96);
  assert.equal(preflightsOf('/upload_img'), preflights + 1, 'the preflight reached depot');
  await finish(page);
});

test('fetch + FormData recipe: three images shown, a .txt refused with msg', async () => {
  const page = await openPage('fetch');
  const input = await page.$('input[name=file]');
  await input.uploadFile(...[...IMAGES, 'notes.txt'].map((name) => files[name]));
  await page.click('#upload button');
  const links = await shownImages(page, '#upload .gallery img');
  await assertImageLinks(page, links);
  await waitInPage(page, 'the error output', () => document.querySelector('#upload output').textContent !== '');
  const output = await page.$eval('#upload output', (o) => ({ text: o.textContent, className: o.className }));
  assert.deepEqual(output, { text: `notes.txt: ${ONLY_IMAGES}`, className: 'error' });
  await finish(page, 'fetch-formdata.png');
});

test('canvas.toBlob() uploads under a name; without one the part is "blob" and refused', async () => {
  const page = await openPage('fetch');
  const result = await page.evaluate(async () => {
    const canvas = document.querySelector('#drawing');
    const context = canvas.getContext('2d');
    context.fillStyle = '#2a9d8f';
    context.fillRect(0, 0, canvas.width, canvas.height);
    const link = await uploadCanvas(canvas);
    const image = document.createElement('img');
    await new Promise((done) => { image.onload = image.onerror = done; image.src = link; });
    const blob = await new Promise((done) => canvas.toBlob(done, 'image/png'));
    const form = new FormData();
    form.append('file', blob);
    const unnamed = await (await fetch(DEPOT + '/upload_img', { method: 'POST', body: form })).json();
    return { link, width: image.naturalWidth, unnamed };
  });
  assert.match(result.link, /\/files\/img\/\d{6}\/\d{14}\.png$/);
  assert.equal(result.width, 64);
  assert.deepEqual(result.unnamed, { code: -1, data: {}, msg: ONLY_IMAGES });
  await finish(page);
});

test('Uppy recipe: three images linked, a .txt in the file\'s error state with msg', async () => {
  const page = await openPage('uppy');
  await chooseFiles(page, '.uppy-Dashboard-browse', [...IMAGES, 'notes.txt']);
  await waitInPage(page, 'four finished files', () => {
    const all = uppy.getFiles();
    return all.length === 4 && all.every((file) => file.progress.uploadComplete || file.error);
  });
  const state = await page.evaluate(() => uppy.getFiles().map((file) => ({
    name: file.name, error: file.error ?? null, link: file.response?.uploadURL ?? null,
  })));
  const images = state.filter((file) => file.name !== 'notes.txt');
  assert.ok(images.every((file) => file.error === null), JSON.stringify(images));
  await assertImageLinks(page, images.map((file) => file.link));
  assert.deepEqual(state.find((file) => file.name === 'notes.txt'), { name: 'notes.txt', error: ONLY_IMAGES, link: null });
  assert.equal(await page.$$eval('.uppy-Dashboard-Item.is-error', (items) => items.length), 1);
  assert.equal(await page.$eval('.uppy-Dashboard-Item.is-error .uppy-Dashboard-Item-errorDetails',
    (help) => help.getAttribute('aria-label')), ONLY_IMAGES, 'msg behind the file\'s help icon');
  await finish(page, 'uppy.png');
});

test('Dropzone recipe: the stored images as thumbnails, a .txt in dz-error with msg', async () => {
  const page = await openPage('dropzone');
  await chooseFiles(page, '#dropzone', [...IMAGES, 'notes.txt']);
  await waitInPage(page, 'four finished files', () =>
    dropzone.files.length === 4 && dropzone.files.every((file) => file.status === 'success' || file.status === 'error'));
  const links = await shownImages(page, '#dropzone .dz-success img[data-dz-thumbnail]');
  await assertImageLinks(page, links);
  const failed = await page.$$eval('#dropzone .dz-error', (previews) => previews.map((preview) => ({
    name: preview.querySelector('[data-dz-name]').textContent,
    message: preview.querySelector('[data-dz-errormessage]').textContent,
  })));
  assert.deepEqual(failed, [{ name: 'notes.txt', message: ONLY_IMAGES }]);
  await page.hover('#dropzone .dz-error'); // Dropzone shows the message on hover
  await pause(400);
  await finish(page, 'dropzone.png');
});

test('FilePond recipe: three images linked, a .txt with msg as its error label', async () => {
  const page = await openPage('filepond');
  await chooseFiles(page, '.filepond--label-action', [...IMAGES, 'notes.txt']);
  // FilePond starts queued uploads only between its animations, so this can take seconds.
  await page.waitForFunction(() => pond.getFiles().length === 4 && pond.getFiles().every(
    (file) => file.status === FilePond.FileStatus.PROCESSING_COMPLETE || file.status === FilePond.FileStatus.PROCESSING_ERROR),
  { timeout: 2 * WAIT_MS, polling: 100 });
  const state = await page.evaluate(() => pond.getFiles().map((file) => ({
    name: file.filename, failed: file.status === FilePond.FileStatus.PROCESSING_ERROR, link: file.serverId,
  })));
  await assertImageLinks(page, state.filter((file) => !file.failed).map((file) => file.link));
  assert.deepEqual(state.filter((file) => file.failed).map((file) => file.name), ['notes.txt']);
  await waitInPage(page, 'the error label', (text) =>
    [...document.querySelectorAll('.filepond--file-status-main')].some((label) => label.textContent === text), ONLY_IMAGES);
  await finish(page, 'filepond.png');
});

// TinyMCE's image dialog: Upload tab, "Browse for an image", then Save once the link is in.
async function tinymceUpload(page, name) {
  await page.evaluate(() => {
    const editor = tinymce.activeEditor;
    editor.selection.select(editor.getBody(), true);
    editor.selection.collapse(false); // a new image, not the selected one edited
  });
  await page.click('.tox-tbtn[aria-label="Insert/edit image"]');
  const [uploadTab] = await page.$$('xpath/.//div[contains(@class,"tox-dialog")]//div[@role="tab" and text()="Upload"]');
  await uploadTab.click();
  await chooseFiles(page, '.tox-dialog .tox-dropzone button', [name]);
}

async function tinymceDialogButton(page, text) {
  const [button] = await page.$$(`xpath/.//div[contains(@class,"tox-dialog")]//button[text()="${text}"]`);
  await button.click();
  await waitInPage(page, 'the dialog to close', () => !document.querySelector('.tox-dialog'));
}

test('TinyMCE recipe: three images inserted from their links, depot\'s refusal in its alert', async () => {
  const page = await openPage('tinymce');
  await page.waitForSelector('.tox-tbtn[aria-label="Insert/edit image"]', { timeout: WAIT_MS });
  for (const name of IMAGES) {
    await tinymceUpload(page, name);
    await waitInPage(page, `the link of ${name} in the dialog`, (origin) =>
      [...document.querySelectorAll('.tox-dialog input')].some((input) => input.value.startsWith(origin)), depot.origin);
    await tinymceDialogButton(page, 'Save');
  }
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await assertImageLinks(page, await shownImages(frame, 'body img'));

  // TinyMCE itself lets only image types into its upload, so a .txt never reaches depot ...
  const posts = postsTo('/upload_img');
  await tinymceUpload(page, 'notes.txt');
  await pause(500);
  assert.equal(postsTo('/upload_img'), posts, 'TinyMCE sent the .txt');
  await tinymceDialogButton(page, 'Cancel');
  // ... while a BMP, which it accepts, is refused by depot and its msg shows in TinyMCE's alert.
  await tinymceUpload(page, 'dot.bmp');
  await waitInPage(page, 'depot\'s message in an alert', (text) =>
    [...document.querySelectorAll('.tox-dialog')].some((dialog) => dialog.textContent.includes(text)), ONLY_IMAGES);
  await finish(page, 'tinymce.png');
});

test('wangEditor recipe: three images inserted from their links, a .txt alerted with msg', async () => {
  const page = await openPage('wangeditor');
  await page.click('#editor [contenteditable]'); // its menus stay disabled until it has a selection
  await page.hover('button[data-menu-key="group-image"]');
  await pause(300);
  await chooseFiles(page, 'button[data-menu-key="uploadImage"]', [...IMAGES, 'notes.txt']);
  const links = await shownImages(page, '#editor [contenteditable] img');
  await assertImageLinks(page, links);
  const deadline = Date.now() + WAIT_MS;
  while (page.dialogs.length === 0 && Date.now() < deadline) await pause(100);
  assert.deepEqual(page.dialogs.map((text) => text.includes(ONLY_IMAGES)), [true], JSON.stringify(page.dialogs));
  await page.mouse.move(900, 700); // close the image menu for the screenshot
  await pause(300);
  await finish(page, 'wangeditor.png');
});

test('a <video> seeks in a file served with ranges', async () => {
  const page = await openPage('fetch');
  // A short WebM recorded by chromium itself from a canvas: no video file in the repository.
  const webm = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 48;
    const context = canvas.getContext('2d');
    const recorder = new MediaRecorder(canvas.captureStream(25), { mimeType: 'video/webm;codecs=vp8' });
    const chunks = [];
    recorder.ondataavailable = (event) => chunks.push(event.data);
    let frame = 0;
    const painter = setInterval(() => {
      context.fillStyle = `hsl(${(frame++ * 12) % 360},80%,50%)`;
      context.fillRect(0, 0, 64, 48);
    }, 40);
    recorder.start();
    await new Promise((done) => setTimeout(done, 3000));
    recorder.stop();
    await new Promise((done) => { recorder.onstop = done; });
    clearInterval(painter);
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
    let text = '';
    for (const byte of bytes) text += String.fromCharCode(byte);
    return btoa(text);
  });
  await mkdir(join(depot.dir, 'download/files/media'), { recursive: true });
  await writeFile(join(depot.dir, 'download/files/media/clip.webm'), Buffer.from(webm, 'base64'));

  const ranged = [];
  page.on('response', (response) => {
    if (response.url().endsWith('/clip.webm')) ranged.push([response.status(), response.headers()['content-range']]);
  });
  const seek = await page.evaluate(async (src) => {
    const video = document.createElement('video');
    video.muted = true;
    document.body.append(video);
    const next = (name) => new Promise((done, fail) => {
      video.addEventListener(name, done, { once: true });
      video.addEventListener('error', () => fail(new Error(`video error ${video.error?.code}`)), { once: true });
    });
    video.src = src;
    await next('loadedmetadata');
    video.currentTime = 2;
    await next('seeked');
    return { duration: video.duration, time: video.currentTime };
  }, `${depot.origin}/files/media/clip.webm`);
  assert.ok(seek.duration > 2.5 && seek.duration < 4, `duration ${seek.duration}`);
  assert.equal(seek.time, 2);
  assert.ok(ranged.length > 0 && ranged.every(([status, range]) => status === 206 && /^bytes \d+-\d+\/\d+$/.test(range)),
    JSON.stringify(ranged));
  await finish(page);
});

test('a JSON save is downloaded under its name', async () => {
  const page = await openPage('fetch');
  const downloads = await scratchDir('downloads');
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.evaluate((action) => {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = action;
    for (const [name, value] of [['data', '{"b":1,"a":[1,2]}'], ['name', 'report']]) {
      const field = document.createElement('input');
      field.type = 'hidden';
      field.name = name;
      field.value = value;
      form.append(field);
    }
    document.body.append(form);
    form.submit();
  }, `${depot.origin}/upload_json`);
  const deadline = Date.now() + WAIT_MS;
  let names = [];
  while (!names.includes('report.json') && Date.now() < deadline) {
    await pause(100);
    names = await readdir(downloads);
  }
  assert.deepEqual(names, ['report.json']);
  assert.equal(await readFile(join(downloads, 'report.json'), 'utf8'), '{"a":[1,2],"b":1}');
  await finish(page);
});

test('an SVG shows in an <img>, and opened at its link its script does not run', async () => {
  const page = await openPage('fetch');
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="teal"/>' +
    '<script>document.documentElement.setAttribute("data-ran", "yes")</script></svg>';
  const shown = await page.evaluate(async (text) => {
    const link = await uploadToDepot(new Blob([text], { type: 'image/svg+xml' }), 'inert.svg');
    const image = document.createElement('img');
    await new Promise((done) => { image.onload = image.onerror = done; image.src = link; });
    return { link, width: image.naturalWidth };
  }, svg);
  assert.equal(shown.width, 40);
  await finish(page);

  const head = (await fetch(shown.link, { method: 'HEAD' })).headers;
  assert.match(head.get('content-security-policy') ?? '', /\bsandbox\b/);
  assert.equal(head.get('x-content-type-options'), 'nosniff');
  const opened = await browser.newPage();
  await opened.goto(shown.link);
  const ran = await opened.evaluate(() => document.documentElement.getAttribute('data-ran'));
  await opened.close();
  assert.equal(ran, null, 'the SVG\'s script ran on depot\'s origin');
});
