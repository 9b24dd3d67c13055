// Build step: turns a built front end folder into a C++ source holding the
// brotli-compressed assets, their perfect-hash lookup table, the SHA-256
// hashes of every script asset and the hashes of each page's inline scripts.
//
// usage: node gen_assets.mjs <dist folder> <output .cpp> <function name>
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, out, fn] = process.argv.slice(2);
if (!dist || !out || !fn) {
  console.error('usage: node gen_assets.mjs <dist folder> <output .cpp> <function name>');
  process.exit(2);
}

const M64 = (1n << 64n) - 1n;
const rotl = (x, b) => ((x << BigInt(b)) | (x >> BigInt(64 - b))) & M64;

// SipHash-1-3 with the 128-bit output; key words (k0, k1).
export function siphash13_128(bytes, k0, k1) {
  let v0 = 0x736f6d6570736575n ^ k0;
  let v1 = 0x646f72616e646f6dn ^ k1;
  let v2 = 0x6c7967656e657261n ^ k0;
  let v3 = 0x7465646279746573n ^ k1;
  v1 ^= 0xeen;
  const round = () => {
    v0 = (v0 + v1) & M64; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 = (v2 + v3) & M64; v3 = rotl(v3, 16); v3 ^= v2;
    v0 = (v0 + v3) & M64; v3 = rotl(v3, 21); v3 ^= v0;
    v2 = (v2 + v1) & M64; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const len = bytes.length;
  const full = len - (len % 8);
  for (let i = 0; i < full; i += 8) {
    let m = 0n;
    for (let j = 7; j >= 0; j--) m = (m << 8n) | BigInt(bytes[i + j]);
    v3 ^= m; round(); v0 ^= m;
  }
  let b = BigInt(len & 0xff) << 56n;
  for (let j = len - 1; j >= full; j--) b |= BigInt(bytes[j]) << BigInt(8 * (j - full));
  v3 ^= b; round(); v0 ^= b;
  v2 ^= 0xeen;
  round(); round(); round();
  const h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xddn;
  round(); round(); round();
  const h2 = v0 ^ v1 ^ v2 ^ v3;
  return [h1, h2];
}

function hashes(key, k) {
  const [h1, h2] = siphash13_128(Buffer.from(key, 'utf8'), 0n, k);
  return { g: Number(h1 >> 32n), f1: Number(h1 & 0xffffffffn), f2: Number(h2 & 0xffffffffn) };
}

// Random 64-bit keys from a fixed seed, so a build is reproducible.
function* keys() {
  let s = 0x2545f4914f6cdd1dn;
  for (;;) {
    s ^= (s << 13n) & M64; s ^= s >> 7n; s ^= (s << 17n) & M64;
    yield s;
  }
}

// Perfect hash: (key K, displacement pairs) so that every key gets its own slot.
function generate(names) {
  const n = names.length;
  const npairs = Math.max(1, Math.ceil(n / 5));
  for (const k of keys()) {
    const hs = names.map((name) => hashes(name, k));
    const buckets = Array.from({ length: npairs }, (_, i) => ({ i, keys: [] }));
    hs.forEach((h, idx) => buckets[h.g % npairs].keys.push(idx));
    buckets.sort((a, b) => b.keys.length - a.keys.length);
    const map = new Array(n).fill(null);
    const disps = new Array(npairs).fill(null).map(() => [0, 0]);
    let ok = true;
    for (const bucket of buckets) {
      let placed = false;
      search: for (let d1 = 0; d1 < n && !placed; d1++) {
        for (let d2 = 0; d2 < n; d2++) {
          const slots = [];
          for (const idx of bucket.keys) {
            const h = hs[idx];
            const slot = Number((BigInt(d2) + BigInt(h.f1) * BigInt(d1) + BigInt(h.f2)) & 0xffffffffn) % n;
            if (map[slot] !== null || slots.includes(slot)) { slots.length = 0; slots.push(-1); break; }
            slots.push(slot);
          }
          if (slots[0] === -1) continue;
          bucket.keys.forEach((idx, j) => { map[slots[j]] = idx; });
          disps[bucket.i] = [d1, d2];
          placed = true;
          break search;
        }
      }
      if (!placed) { ok = false; break; }
    }
    if (ok) return { key: k, disps, map };
  }
}

function walk(dir) {
  const files = [];
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) files.push(...walk(p));
    else files.push(p);
  }
  return files;
}

const sha256 = (data) => `'sha256-${createHash('sha256').update(data).digest('base64')}'`;
const cstr = (s) => JSON.stringify(s); // JSON string escapes are valid C++ for our ASCII paths

function inlineScriptHashes(html) {
  const list = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    if (m[2].length === 0) continue;
    list.push(sha256(Buffer.from(m[2], 'utf8')));
  }
  return list;
}

const files = walk(dist);
const assets = files.map((file) => {
  const path = '/' + relative(dist, file).split(sep).join('/');
  const raw = readFileSync(file);
  const br = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  return { path, raw, br };
});
if (assets.length === 0) {
  console.error(`gen_assets: ${dist} holds no files`);
  process.exit(1);
}
for (const a of assets) {
  if (!/^[\x20-\x7e]+$/.test(a.path) || a.path.includes('"') || a.path.includes('\\')) {
    console.error(`gen_assets: unsupported file name ${a.path}`);
    process.exit(1);
  }
}

const scriptHashes = assets.filter((a) => a.path.endsWith('.js')).map((a) => sha256(a.raw));
const pages = assets.filter((a) => a.path.endsWith('.html'));
const inline = pages.map((a) => ({ path: a.path, hashes: inlineScriptHashes(a.raw.toString('utf8')) }));

const table = generate(assets.map((a) => a.path));
const inlineTable = generate(inline.map((p) => p.path).length ? inline.map((p) => p.path) : ['/index.html']);

let src = '';
src += '// Generated by src/shell/gen_assets.mjs from the built front end. Do not edit.\n';
src += '#include "shell/assets.hpp"\n\nnamespace quorvelle::shell {\nnamespace {\n\n';
assets.forEach((a, i) => {
  src += `const unsigned char kData${i}[] = {`;
  for (let j = 0; j < a.br.length; j++) {
    if (j % 24 === 0) src += '\n';
    src += `${a.br[j]},`;
  }
  src += '\n};\n';
});
inline.forEach((p, i) => {
  src += `const std::string_view kInline${i}[] = {${p.hashes.map(cstr).join(', ')}${p.hashes.length ? '' : '""'}};\n`;
});
src += '\nconst AssetEntry kEntries[] = {\n';
for (const idx of table.map) {
  const a = assets[idx];
  src += `  {${cstr(a.path)}, {kData${idx}, sizeof kData${idx}}},\n`;
}
src += '};\n\nconst Displacement kDisplacements[] = {\n';
for (const [d1, d2] of table.disps) src += `  {${d1}u, ${d2}u},\n`;
src += '};\n\nconst std::string_view kScriptHashes[] = {\n';
for (const h of scriptHashes) src += `  ${cstr(h)},\n`;
if (scriptHashes.length === 0) src += '  "",\n';
src += '};\n\nconst InlineEntry kInlineEntries[] = {\n';
if (inline.length === 0) {
  src += '  {"/index.html", {}},\n';
} else {
  for (const idx of inlineTable.map) {
    const p = inline[idx];
    src += `  {${cstr(p.path)}, {kInline${idx}, ${p.hashes.length}}},\n`;
  }
}
src += '};\n\nconst Displacement kInlineDisplacements[] = {\n';
for (const [d1, d2] of inlineTable.disps) src += `  {${d1}u, ${d2}u},\n`;
src += '};\n\n}  // namespace\n\n';
src += `const AssetSet& ${fn}() {\n`;
src += `  static const AssetSet set(${table.key}ull, kEntries, kDisplacements,\n`;
src += `                            {kScriptHashes, ${scriptHashes.length}},\n`;
src += `                            ${inlineTable.key}ull, kInlineEntries, kInlineDisplacements);\n`;
src += '  return set;\n}\n\n}  // namespace quorvelle::shell\n';

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, src);
const rawTotal = assets.reduce((s, a) => s + a.raw.length, 0);
const brTotal = assets.reduce((s, a) => s + a.br.length, 0);
console.log(`gen_assets: ${assets.length} assets, ${brTotal} bytes compressed from ${rawTotal}, ${scriptHashes.length} script hashes`);
