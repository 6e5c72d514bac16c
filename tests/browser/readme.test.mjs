// The README is checked, not trusted: its web-page recipes are the files this suite runs, and its
// curl examples, run in a fresh folder in the order shown, hand out only links that open.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';
import { repoRoot, startDepot, startPageServer, suiteDir } from './support/harness.mjs';

const readme = await readFile(join(repoRoot, 'README.md'), 'utf8');

// The fenced block right after each marker line "<!-- <kind>: <name> -->", by name.
function markedBlocks(kind) {
  const blocks = new Map();
  const pattern = new RegExp(`^<!-- ${kind}: (\\S+) -->\\n\`\`\`\\w*\\n([\\s\\S]*?)^\`\`\`$`, 'gm');
  for (const [, name, body] of readme.matchAll(pattern)) {
    assert.ok(!blocks.has(name), `README shows ${name} twice`);
    blocks.set(name, body);
  }
  return blocks;
}

test('README shows every recipe file exactly as the browser suite runs it', async () => {
  const shown = markedBlocks('recipe');
  const files = (await readdir(join(suiteDir, 'recipes'))).map((name) => `tests/browser/recipes/${name}`).sort();
  assert.deepEqual([...shown.keys()].sort(), files, 'README recipes and tests/browser/recipes/ name different files');
  for (const [name, body] of shown) {
    assert.equal(body, await readFile(join(repoRoot, name), 'utf8'),
      `README and ${name} differ: copy the file into the README block after its marker`);
  }
});

test('the curl examples run in a fresh folder and every link they print opens', async () => {
  const [example] = markedBlocks('example').values();
  assert.ok(example, 'README lost its fresh-folder example');
  // The stand-in for the outside site is on loopback, which fetches reach only when allowed.
  const depot = await startDepot({ fresh: true, moreSettings: 'FetchAllowPrivate = true\n' });
  const remote = await startPageServer();
  try {
    // Loopback only: depot's own port for 8000, and the suite's page server for the outside site.
    const script = example.replaceAll('http://127.0.0.1:8000', depot.origin)
      .replaceAll('https://example.com/', `${remote.origin}/pages/fetch.html`);
    assert.notEqual(script, example);
    const { stdout } = await promisify(execFile)('bash', ['-euo', 'pipefail', '-c', script],
      { cwd: depot.dir, timeout: 60000 });

    const links = [...stdout.matchAll(/"(?:path_url|url)":"([^"]+)"/g)].map((match) => match[1]);
    assert.equal(links.length, 5, stdout); // image, own folder, editor, language file, fetch
    for (const link of links) {
      assert.ok(link.startsWith(depot.origin), link);
      assert.equal((await fetch(link)).status, 200, `${link} does not open`);
    }
    assert.equal(await readFile(join(depot.dir, 'report.json'), 'utf8'), '{"a":[1,2],"b":1}');
    assert.equal(await readFile(join(depot.dir, 'example.html'), 'utf8'),
      await readFile(join(suiteDir, 'pages/fetch.html'), 'utf8'));
  } finally {
    await Promise.all([depot.stop(), remote.stop()]);
  }
});
