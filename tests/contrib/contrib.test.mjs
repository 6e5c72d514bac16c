// The samples in contrib/ work as shipped: the nginx server block in front of depot with TLS,
// and the systemd unit.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFile, writeFile, mkdir } from 'node:fs/promises';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';
import { WAIT_MS, buildDir, pause, repoRoot, scratchDir, startDepot } from '../browser/support/harness.mjs';

const run = promisify(execFile);
const HOST = 'files.example.com';

function freePort() {
  return new Promise((done) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

// The shipped text with one exact replacement; fails when the sample no longer holds `from`.
function replaceOnce(text, from, to) {
  assert.ok(text.includes(from), `contrib/nginx/depot.conf no longer holds: ${from}`);
  return text.replace(from, to);
}

async function curl(args) {
  const { stdout } = await run('curl', ['-sS', '-f', '--max-time', '20', ...args], { maxBuffer: 64 << 20, encoding: 'buffer' });
  return stdout;
}

test('nginx with the sample server block serves depot over TLS with working links', async () => {
  const dir = await scratchDir('nginx');
  const port = await freePort();
  const origin = `https://${HOST}:${port}`;
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', `/CN=${HOST}`,
    '-addext', `subjectAltName=DNS:${HOST}`, '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')]);

  const depot = await startDepot({ apiUrl: origin });
  let conf = await readFile(join(repoRoot, 'contrib/nginx/depot.conf'), 'utf8');
  conf = replaceOnce(conf, 'listen 443 ssl http2;', `listen 127.0.0.1:${port} ssl http2;`);
  conf = replaceOnce(conf, 'listen [::]:443 ssl http2;', '');
  conf = replaceOnce(conf, '/etc/ssl/certs/files.example.com.pem', join(dir, 'cert.pem'));
  conf = replaceOnce(conf, '/etc/ssl/private/files.example.com.key', join(dir, 'key.pem'));
  conf = replaceOnce(conf, 'proxy_pass http://127.0.0.1:8000;', `proxy_pass ${depot.origin};`);
  await writeFile(join(dir, 'depot.conf'), conf);
  for (const temp of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) await mkdir(join(dir, temp));
  await writeFile(join(dir, 'nginx.conf'), `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/depot.conf;
}
`);
  const nginx = spawn('/usr/sbin/nginx', ['-p', dir, '-c', join(dir, 'nginx.conf')], { stdio: 'ignore' });
  try {
    const tls = ['--cacert', join(dir, 'cert.pem'), '--resolve', `${HOST}:${port}:127.0.0.1`];
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      try {
        await curl([...tls, '-o', '/dev/null', '-X', 'OPTIONS', `${origin}/`]); // depot answers 204
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`nginx did not come up: ${error.message}`);
        await pause(100);
        continue;
      }
      break;
    }

    // A 3 MiB upload through the proxy, from a client that claims another address.
    const image = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(3 << 20, 7)]);
    await writeFile(join(dir, 'big.png'), image);
    const reply = JSON.parse(await curl([...tls, '-H', 'X-Forwarded-For: 203.0.113.9', '-F', `file=@${join(dir, 'big.png')}`,
      `${origin}/upload_img`]));
    assert.equal(reply.code, 0, JSON.stringify(reply));
    assert.ok(reply.data.path_url.startsWith(`${origin}/files/img/`), reply.data.path_url);
    assert.deepEqual(await curl([...tls, reply.data.path_url]), image);
    assert.deepEqual(await curl([...tls, '-r', '0-7', reply.data.path_url]), image.subarray(0, 8));

    const editor = JSON.parse(await curl([...tls, '-F', `upfile=@${join(dir, 'big.png')}`, `${origin}/upload_editor`]));
    assert.ok(editor.url.startsWith(`${origin}/download/files/editor/`), editor.url);
    assert.equal((await curl([...tls, editor.url])).length, image.length);

    assert.match(depot.log(), /\|\s+127\.0\.0\.1 \| POST\s+"\/upload_img"/, 'the log shows the real client');
    assert.doesNotMatch(depot.log(), /203\.0\.113\.9/, 'a client-written X-Forwarded-For reached the log');
  } finally {
    nginx.kill('SIGTERM');
    await depot.stop();
  }
});

test('the systemd unit verifies without warnings', async () => {
  const dir = await scratchDir('systemd');
  const unit = await readFile(join(repoRoot, 'contrib/systemd/depot.service'), 'utf8');
  for (const line of ['WorkingDirectory=/srv/depot', 'Restart=on-failure', 'KillSignal=SIGTERM', 'Environment=DEPOT_MODE=release'])
    assert.ok(unit.split('\n').includes(line), `the unit lacks ${line}`);
  const stop = Number(/^TimeoutStopSec=(\d+)s$/m.exec(unit)?.[1]);
  assert.ok(stop > 30 && stop <= 40, `TimeoutStopSec a little over the 30 s drain, not ${stop}`);
  // verify checks that the binary exists: point it at the one just built.
  await writeFile(join(dir, 'depot.service'), unit.replaceAll('/usr/local/bin/depot', join(buildDir, 'depot')));
  const { stdout, stderr } = await run('systemd-analyze', ['verify', join(dir, 'depot.service')]);
  assert.equal(stdout + stderr, '');
});
