#!/usr/bin/env node
// Prints the third-party notices of a staged bridge tree: for every package under its
// node_modules, its name, version and licence, and the full text of each licence file it ships.
// A package that ships none gets the standard text of its licence (MIT's with the package's
// author, the others as Debian keeps them).
//   node notices.mjs <wa-bridge folder>
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

const top = process.argv[2];
if (!top) {
  console.error('usage: notices.mjs <wa-bridge folder>');
  process.exit(2);
}
const LICENCE_FILE = /^(licen[cs]e|copying|notice)([-._].*)?$/i;
const COMMON = '/usr/share/common-licenses';
const MIT = (holder) => `Copyright (c) ${holder}

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
associated documentation files (the "Software"), to deal in the Software without restriction,
including without limitation the rights to use, copy, modify, merge, publish, distribute,
sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES
OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.`;
const authorOf = (pkg) => (typeof pkg.author === 'string' ? pkg.author : pkg.author?.name) || `the authors of ${pkg.name}`;

function packagesUnder(modules, out) {
  if (!existsSync(modules)) return out;
  for (const entry of readdirSync(modules).sort()) {
    if (entry.startsWith('.')) continue;
    const dir = path.join(modules, entry);
    if (entry.startsWith('@')) {
      packagesUnder(dir, out);
      continue;
    }
    const manifest = path.join(dir, 'package.json');
    if (!existsSync(manifest)) continue;
    out.push(dir);
    packagesUnder(path.join(dir, 'node_modules'), out);
  }
  return out;
}

function licenceOf(pkg) {
  if (typeof pkg.license === 'string') return pkg.license;
  if (pkg.license?.type) return pkg.license.type;
  if (Array.isArray(pkg.licenses)) return pkg.licenses.map((l) => l.type ?? l).join(' OR ');
  return 'not stated';
}

const seen = new Set();
const parts = [];
for (const dir of packagesUnder(path.join(top, 'node_modules'), [])) {
  const pkg = JSON.parse(readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const id = `${pkg.name}@${pkg.version}`;
  if (seen.has(id)) continue;
  seen.add(id);
  const licence = licenceOf(pkg);
  const files = readdirSync(dir).filter((f) => LICENCE_FILE.test(f) && statSync(path.join(dir, f)).isFile()).sort();
  let text = files.map((f) => readFileSync(path.join(dir, f), 'utf8').trim()).join('\n\n');
  if (!text) {
    const common = path.join(COMMON, licence.replace(/-only$|-or-later$/, ''));
    text = licence === 'MIT'
      ? `(The package ships no licence file; the MIT licence follows.)\n\n${MIT(authorOf(pkg))}`
      : existsSync(common)
      ? `(The package ships no licence file; the standard text of ${licence} follows.)\n\n${readFileSync(common, 'utf8').trim()}`
      : `(The package ships no licence file; its package.json names ${licence}.)`;
  }
  parts.push(`${'='.repeat(78)}\n${pkg.name} ${pkg.version}\nLicence: ${licence}\n${'-'.repeat(78)}\n${text}\n`);
}

process.stdout.write(
  'Parlevox: third-party software in the WhatsApp bridge (wa-bridge\\node_modules)\n\n' +
    'The WhatsApp bridge (wa-bridge, licensed under the GNU General Public License version 3, see\n' +
    'wa-bridge\\LICENSE) is a program of its own that the Parlevox service starts and talks to over\n' +
    'pipes. It runs on Node.js (node.exe; its licence is in LICENSE-node.txt) and uses the packages\n' +
    `below (${parts.length}), each with its licence.\n\n` +
    parts.join('\n')
);
