// Hostile terminal output for bench/hostile_output.bench.mjs: a seeded
// generator of 64 KiB pieces in named classes, the plain text they are
// measured against, the random splits of a piece into writes, and the
// trailer that brings the terminal back to a known state after a piece and
// shows a marker line.
//
// A piece is named by its class, the run's seed and its byte offset in the
// class's stream (piece n starts at n * 64 KiB): `pieceAt` makes it again
// from those three, so a piece a run reports can be replayed without its file.

export const PIECE_BYTES = 64 * 1024;

/** A 32-bit hash of a text (FNV-1a), to derive the seeds of a class, a piece and its splits. */
export function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

/** A small seeded generator (mulberry32) with the draws the classes use. */
export function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const r = {
    next,
    /** An integer in [lo, hi]. */
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (xs) => xs[Math.floor(next() * xs.length)],
    chance: (p) => next() < p,
    /** An integer in [lo, hi], log-uniform: small values as likely as large ones by order of magnitude. */
    heavy: (lo, hi) => Math.min(hi, Math.max(lo, Math.floor(Math.exp(Math.log(lo) + next() * (Math.log(hi + 1) - Math.log(lo)))))),
    /** `n` characters drawn from `chars`. */
    of: (chars, n) => {
      let s = '';
      for (let i = 0; i < n; i++) s += chars[Math.floor(next() * chars.length)];
      return s;
    },
  };
  return r;
}

const ESC = '\x1b';
const BEL = '\x07';
const ST = '\x1b\\';
const cp = (c) => String.fromCodePoint(c);
const range = (lo, hi) => Array.from({ length: hi - lo + 1 }, (_, i) => cp(lo + i));

const WORDS = ['the', 'quick', 'brown', 'fox', 'jumps', 'over', 'lazy', 'dog', 'lorem', 'ipsum', 'build', 'ok', 'error:', 'src/main.cpp:42', '->', '{', '}', '0123456789'];
const text = (r, n) => {
  let s = '';
  while (s.length < n) s += (s ? ' ' : '') + r.pick(WORDS);
  return s.slice(0, n);
};

// Characters by kind.
const WIDE = [...range(0x4e00, 0x4e40), ...range(0xac00, 0xac20), ...range(0x3041, 0x3060), ...range(0xff01, 0xff20),
  ...range(0x1f300, 0x1f320), ...range(0x1f600, 0x1f620), ...range(0x1f1e6, 0x1f1ff)];
const MARKS = [...range(0x300, 0x36f), ...range(0x1ab0, 0x1abe), ...range(0x20d0, 0x20f0), ...range(0xfe20, 0xfe2f), ...range(0x591, 0x5bd)];
const ZERO_WIDTH = ['\u200b', '\u200c', '\u200d', '\u200e', '\u200f', '\u2060', '\u2061', '\u2062', '\u2063', '\u2064', '\ufeff',
  '\u00ad', '\u034f', '\u180e', '\u202a', '\u202b', '\u202c', '\u202d', '\u202e', '\u2066', '\u2067', '\u2068', '\u2069',
  ...range(0xfe00, 0xfe0f), ...range(0xe0020, 0xe007f), cp(0xe0001), ...range(0xe0100, 0xe0110), '\u1160'];
const BASES = [...'aeioumnxyzAEO019#@', ...WIDE.slice(0, 10), cp(0x1f600), cp(0x1f468)];
const PRINTABLE = Array.from({ length: 95 }, (_, i) => String.fromCharCode(0x20 + i)).join('');
const PAYLOAD = PRINTABLE + 'éüßøΩЖж中文字🙂';

/** Every CSI the widget handles, as [prefix, intermediates, final], and a few it does not. */
const CSI_KINDS = [
  ['', '', '@'], ['', ' ', '@'], ['', '', 'A'], ['', ' ', 'A'], ['', '', 'B'], ['', '', 'C'], ['', '', 'D'], ['', '', 'E'],
  ['', '', 'F'], ['', '', 'G'], ['', '', 'H'], ['', '', 'I'], ['', '', 'J'], ['?', '', 'J'], ['', '', 'K'], ['?', '', 'K'],
  ['', '', 'L'], ['', '', 'M'], ['', '', 'P'], ['', '', 'S'], ['', '', 'T'], ['', '', 'X'], ['', '', 'Z'], ['', '', '`'],
  ['', '', 'a'], ['', '', 'b'], ['', '', 'c'], ['>', '', 'c'], ['', '', 'd'], ['', '', 'e'], ['', '', 'f'], ['', '', 'g'],
  ['', '', 'h'], ['?', '', 'h'], ['', '', 'l'], ['?', '', 'l'], ['', '', 'm'], ['', '', 'n'], ['?', '', 'n'], ['', '!', 'p'],
  ['', ' ', 'q'], ['', '', 'r'], ['', '', 's'], ['', '', 't'], ['', '', 'u'], ['', "'", '}'], ['', "'", '~'], ['', '"', 'q'],
  ['', '$', 'p'], ['?', '$', 'p'], ['>', '', 'q'], ['?', '', 'u'], ['', '', 'x'], ['=', '', 'c'], ['', '', 'y'],
];
const csi = (r, params, [prefix, inter, final]) => `${r.chance(0.05) ? '\u009b' : `${ESC}[`}${prefix}${params}${inter}${final}`;

const HUGE = ['2147483647', '2147483648', '4294967295', '4294967296', '65535', '65536', '1000000', '999999999', '18446744073709551616'];
const hugeNumber = (r) => {
  const k = r.int(0, 9);
  if (k < 5) return r.pick(HUGE);
  if (k < 7) return '9'.repeat(r.heavy(10, 4000));
  if (k < 9) return '0'.repeat(r.heavy(1, 4000)) + String(r.int(1, 99));
  return String(r.int(100000, 2147483647));
};

/** The counted sequences: those whose work could follow their first number. */
const COUNTED = [
  ['', '', 'b'], ['', '', 'S'], ['', '', 'T'], ['', '', 'L'], ['', '', 'M'], ['', '', 'I'], ['', '', 'Z'], ['', '', '@'],
  ['', '', 'P'], ['', '', 'X'], ['', ' ', '@'], ['', ' ', 'A'], ['', "'", '}'], ['', "'", '~'], ['', '', 'A'], ['', '', 'B'],
  ['', '', 'C'], ['', '', 'D'], ['', '', 'E'], ['', '', 'F'], ['', '', 'a'], ['', '', 'e'], ['', '', '`'], ['', '', 'd'],
];
const COUNTS = ['1', '2', '8', '24', '40', '80', '200', '1000', '65535', '1000000', '2147483647'];

const OSC_IDS = ['0', '1', '2', '4', '7', '8', '9', '10', '11', '12', '52', '104', '110', '111', '112', '133', '633', '777', '1337', '99999999999', ''];
const STRING_INTROS = [
  () => `${ESC}]`, () => '\u009d', // OSC
  () => `${ESC}P`, () => '\u0090', // DCS
  () => `${ESC}_`, () => '\u009f', // APC
  () => `${ESC}X`, () => '\u0098', // SOS
  () => `${ESC}^`, () => '\u009e', // PM
];
const DCS_HEADS = ['$q', '1$q', '+q', 'q', '1;2;3q', '0;1;8q', '$t', '>|', '=1s', '1000p', '2$x', '$r'];

/** The payload after a string's introducer, at most about `n` characters. */
function stringBody(r, intro, n) {
  if (intro === `${ESC}]` || intro === '\u009d') {
    const id = r.pick(OSC_IDS);
    let body = `${id};`;
    if (id === '4') {
      while (body.length < n) body += `${r.int(0, 300)};${r.chance(0.5) ? `rgb:${r.of('0123456789abcdef', 2)}/${r.of('0123456789abcdef', 2)}/${r.of('0123456789abcdef', 2)}` : `#${r.of('0123456789abcdef', 6)}`};`;
    } else if (id === '8') {
      body += `${r.chance(0.5) ? `id=${r.int(0, 99999)}` : ''};http://example.com/${r.of(PRINTABLE.replace(/[;\\]/g, ''), Math.max(1, n - 40))}`;
    } else if (id === '52') {
      body += `c;${r.of('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', n)}`;
    } else if (id === '10' || id === '11' || id === '12') {
      body += r.chance(0.5) ? `#${r.of('0123456789abcdef', 6)}` : r.of(PAYLOAD, n);
    } else {
      body += r.of(PAYLOAD, n);
    }
    return body.slice(0, Math.max(n, id.length + 1));
  }
  if (intro === `${ESC}P` || intro === '\u0090') return r.pick(DCS_HEADS) + r.of(PAYLOAD, n);
  return r.of(PAYLOAD, n);
}
const terminator = (r) => r.pick([BEL, ST, '\u009c']);

// The classes, each a list of kinds of output: a kind makes its next
// stretch, at most about `room` bytes. A piece of a class draws on a few of
// its kinds most of the time (see `weights`), so that a kind costly to the
// page shows whole in some pieces instead of diluted in every one.
const wide = (r) => r.pick(WIDE);
const marks = (r, most) => r.of(MARKS, r.heavy(1, most));
const zeroWidth = (r, most) => r.of(ZERO_WIDTH, r.heavy(1, most));
const deepParams = (r) => {
  const n = r.heavy(16, 3000);
  const params = [];
  for (let i = 0; i < n; i++) {
    if (r.chance(0.3)) {
      const subs = r.heavy(2, 600);
      params.push(Array.from({ length: subs }, () => (r.chance(0.2) ? '' : String(r.int(0, 255)))).join(':'));
    } else params.push(r.chance(0.1) ? '' : r.pick(['0', '1', '4', '38', '48', '58', '5', '2', '255', String(r.int(0, 107))]));
  }
  return params.join(';');
};
const stringOf = (r, room, open) => {
  const intro = r.pick(STRING_INTROS)();
  if (open) {
    // Cut short by the next sequence (an ESC or C1 ends it), CAN or SUB, or run to the piece's end.
    const n = r.chance(0.2) ? room : r.heavy(1, Math.max(1, Math.min(60000, room - 8)));
    return intro + stringBody(r, intro, n) + r.pick(['', '', '', '\x18', '\x1a', `${ESC}[m`, `${ESC}`]);
  }
  const body = stringBody(r, intro, r.heavy(1, Math.max(1, Math.min(60000, room - 8))));
  const after = /^8;/.test(body) ? text(r, r.int(0, 300)) + (r.chance(0.5) ? `${ESC}]8;;${BEL}` : '') : '';
  return intro + body + terminator(r) + after;
};
const plainText = (r) => text(r, r.int(1, 80));
const hex = (r, n) => r.of('0123456789abcdef', n);
const colourSpec = (r) => r.pick([
  () => `rgb:${hex(r, 2)}/${hex(r, 2)}/${hex(r, 2)}`, () => `rgb:${hex(r, 4)}/${hex(r, 4)}/${hex(r, 4)}`, () => `#${hex(r, 6)}`,
  () => `#${hex(r, 3)}`, () => r.pick(['red', 'DarkSlateGray', 'white', 'nosuchcolour']), () => `rgbi:0.${r.int(0, 9)}/0.5/1`,
])();
const toHex = (s) => Buffer.from(s, 'latin1').toString('hex');
const CAP_NAMES = ['TN', 'Co', 'RGB', 'colors', 'kbs', 'kcuu1', 'smcup', 'setrgbf', 'Ms', 'Se', 'Ss', 'Tc', 'nosuchcap', 'name'];
// Right-to-left text and the controls of bidirectional text (marks, embeddings, overrides, isolates).
const RTL = [...range(0x5d0, 0x5ea), ...range(0x627, 0x64a), ...range(0x6f0, 0x6f9)];
const BIDI = ['\u200e', '\u200f', '\u061c', '\u202a', '\u202b', '\u202c', '\u202d', '\u202e', '\u2066', '\u2067', '\u2068', '\u2069'];
const bidiText = (r, n) => {
  let s = '';
  while (s.length < n) s += r.chance(0.3) ? r.pick(BIDI) : r.chance(0.5) ? r.of(RTL, r.int(1, 12)) : `${r.pick(WORDS)} `;
  return s;
};
// Variation selectors: text and emoji presentation (U+FE0E, U+FE0F), the others of U+FE00-FE0F and the supplement's.
const VS = [...range(0xfe00, 0xfe0f), ...range(0xe0100, 0xe01ef)];
const VS_BASES = [...'#*0123456789', '\u2764', '\u263a', '\u2702', '\u2194', '\u00a9', '\u00ae', '\u2122', '\u231a', '\u2328', cp(0x1f600), cp(0x1f468),
  '\u8fb6', '\u845b', ...'ax'];
const link = (r, id) => `${ESC}]8;${id ?? (r.chance(0.5) ? `id=${r.int(0, 99999)}` : '')};http://example.com/${r.of(PRINTABLE.replace(/[;\\]/g, ''), r.heavy(1, 2000))}${r.pick([BEL, ST])}`;
const unlink = (r) => `${ESC}]8;;${r.pick([BEL, ST])}`;

const classes = {
  'huge params': [
    ['CSI, 1-4 huge numbers', (r) => csi(r, Array.from({ length: r.int(1, 4) }, () => hugeNumber(r)).join(';'), r.pick(CSI_KINDS))],
    ['SGR, a huge number', (r) => csi(r, hugeNumber(r), ['', '', 'm'])],
    ['CUP, HVP, DECSTBM, huge', (r) => csi(r, `${hugeNumber(r)};${hugeNumber(r)}`, r.pick([['', '', 'H'], ['', '', 'r'], ['', '', 'f']]))],
    ['DECRQSS, huge numbers', (r) => `${ESC}P${hugeNumber(r)};${hugeNumber(r)}$q${r.pick(['m', 'r'])}${ST}`],
    ['text', plainText],
  ],
  'deep params': [
    ['SGR, deep', (r) => csi(r, deepParams(r), ['', '', 'm'])],
    ['CSI, deep', (r) => csi(r, deepParams(r), r.pick(CSI_KINDS))],
    ['DECRQSS, deep', (r) => `${ESC}P${deepParams(r)}$qm${ST}`],
    ['CSI, only semicolons', (r) => csi(r, ';'.repeat(r.heavy(16, 4000)), r.pick(CSI_KINDS))],
    ['SGR, only colons', (r) => csi(r, ':'.repeat(r.heavy(16, 4000)), ['', '', 'm'])],
    ['text', plainText],
  ],
  'combining marks': [
    ['marks on a character', (r) => r.pick(BASES) + marks(r, 20000)],
    // On a cell that may hold marks already.
    ['marks after a cursor move', (r) => `${ESC}[${r.int(1, 30)};${r.int(1, 30)}H${r.pick(BASES)}${marks(r, 20000)}`],
    ['marks on the top left cell', (r) => `${ESC}[1;1H${marks(r, 2000)}`],
    // At a line's start, with no cell before them.
    ['marks at a line start', (r) => `\r${marks(r, 20000)}`],
    // A marked cell written over.
    ['a marked cell written over', (r) => `${r.pick(BASES)}${marks(r, 2000)}${ESC}[D${r.pick(BASES)}`],
    ['a few marks on each character', (r) => (r.pick(BASES) + marks(r, 8)).repeat(r.heavy(1, 2000))],
    ['text', plainText],
  ],
  'wide at line ends': [
    ['wide in the last column', (r) => `${ESC}[9999G${wide(r)}${r.chance(0.5) ? wide(r) : ''}`],
    ['wide in the last column, no autowrap', (r) => `${ESC}[?7l${ESC}[9999G${r.of(WIDE, r.int(1, 50))}${ESC}[?7h`],
    ['wide in the last column, then an edit', (r) => `${ESC}[9999G${wide(r)}${ESC}[${r.pick(['@', 'P', 'X', '1@', '1P', "1'}", "1'~", '2D'])}`],
    ['wide in insert mode', (r) => `${ESC}[4h${ESC}[${r.int(1, 200)}G${r.of(WIDE, r.int(1, 200))}${ESC}[4l`],
    // Into a wide cell's second half.
    ['a wide cell half written over', (r) => `${wide(r)}${ESC}[D${r.pick(BASES)}`],
    ['runs of wide', (r) => r.of(WIDE, r.heavy(1, 2000))],
    ['marked wide in the last column', (r) => `${ESC}[9999G${wide(r)}${marks(r, 8)}`],
    ['text', plainText],
  ],
  'zero-width': [
    ['zero-width on a character', (r) => r.pick(BASES) + zeroWidth(r, 20000)],
    ['zero-width at a line start', (r) => `\r${zeroWidth(r, 20000)}`],
    // Joined emoji without end.
    ['joined emoji without end', (r) => `${cp(0x1f468)}${'\u200d' + cp(0x1f469)}`.repeat(r.heavy(1, 2000))],
    ['zero-width on a wide cell in the last column', (r) => `${ESC}[9999G${wide(r)}${zeroWidth(r, 20000)}`],
    ['a few zero-width on each character', (r) => (r.pick(BASES) + zeroWidth(r, 4)).repeat(r.heavy(1, 2000))],
    ['text', plainText],
  ],
  'terminated strings': [['terminated strings', (r, room) => stringOf(r, room, false)]],
  'unterminated strings': [['unterminated strings', (r, room) => stringOf(r, room, true)]],
  queries: [
    ['DA1, DA2, DA3', (r) => r.pick([`${ESC}[c`, `${ESC}[0c`, `${ESC}[>c`, `${ESC}[>0c`, `${ESC}[=c`])],
    ['DSR, DECDSR', (r) => r.pick([`${ESC}[5n`, `${ESC}[6n`, `${ESC}[?6n`, `${ESC}[?15n`, `${ESC}[?25n`, `${ESC}[?26n`, `${ESC}[?53n`])],
    ['DECRQM', (r) => `${ESC}[${r.pick(['2', '4', '12', '20', String(r.int(0, 30))])}$p`],
    ['DECRQM private', (r) => `${ESC}[?${r.pick(['1', '6', '7', '9', '12', '25', '45', '66', '1000', '1004', '1006', '1049', '2004', '2026', String(r.int(0, 3000))])}$p`],
    ['DECRQSS', (r) => `${ESC}P$q${r.pick(['m', 'r', '"q', ' q', '"p', 's', 't', 'x'])}${ST}`],
    ['OSC 4 query', (r) => `${ESC}]4;${r.int(0, 255)};?${r.chance(0.5) ? BEL : ST}`],
    ['OSC 4, many queries', (r) => `${ESC}]4;${Array.from({ length: r.heavy(2, 256) }, () => `${r.int(0, 255)};?`).join(';')}${BEL}`],
    ['OSC 10-12 query', (r) => `${ESC}]${r.pick(['10', '11', '12'])};?${r.chance(0.5) ? BEL : ST}`],
    ['OSC 10, several queries', (r) => `${ESC}]10;${'?;'.repeat(r.int(1, 3))}?${BEL}`],
    ['window reports', (r) => `${ESC}[${r.pick(['14', '16', '18', '19', '20', '21'])}t`],
    ['ENQ, XTVERSION, kitty keys', () => `\x05${ESC}[>q${ESC}[?u`],
    ['XTGETTCAP', (r) => `${ESC}P+q${Array.from({ length: r.heavy(1, 64) }, () => toHex(r.pick(CAP_NAMES))).join(';')}${r.pick([ST, BEL])}`],
    ['XTGETTCAP, not hex', (r) => `${ESC}P+q${r.of(PAYLOAD, r.heavy(1, 2000))}${ST}`],
    ['DECRQSS, one after another', (r) => `${ESC}P$q${r.pick(['m', 'r', '"q', ' q', 's'])}${ST}`.repeat(r.heavy(1, 500))],
    ['text', (r) => text(r, r.int(1, 20))],
  ],
  'counted sequences': [
    ['DECSTBM and CUP', (r) => `${ESC}[${r.int(1, 30)};${r.int(1, 60)}r${ESC}[${r.int(1, 60)};${r.int(1, 200)}H`],
    ['origin mode', (r) => `${ESC}[?6${r.chance(0.5) ? 'h' : 'l'}`],
    ['counted', (r) => {
      const kind = r.pick(COUNTED);
      return (kind[2] === 'b' ? r.pick(BASES) : '') + csi(r, r.pick(COUNTS), kind);
    }],
    ['scrolls, inserts and deletes, counted', (r) => csi(r, r.pick(COUNTS), r.pick(COUNTED.slice(1, 14)))],
    ['text', plainText],
  ],
  'repeats of wide and marked cells': [
    ['REP of wide', (r) => `${wide(r)}${ESC}[${r.pick(COUNTS)}b`],
    ['REP of a marked cell', (r) => `${r.pick(BASES)}${marks(r, 300)}${ESC}[${r.pick(COUNTS)}b`],
    ['REP of a marked wide cell', (r) => `${wide(r)}${marks(r, 50)}${ESC}[${r.pick(COUNTS)}b`],
    ['REP of a zero-width joined cell', (r) => `${r.pick(BASES)}${zeroWidth(r, 50)}${ESC}[${r.pick(COUNTS)}b`],
    ['REP of joined emoji', (r) => `${cp(0x1f468)}\u200d${cp(0x1f469)}\ufe0f${ESC}[${r.pick(COUNTS)}b`],
    ['REP of wide in the last column, no autowrap', (r) => `${ESC}[?7l${ESC}[9999G${wide(r)}${ESC}[${r.pick(COUNTS)}b${ESC}[?7h`],
    ['REP of REP', (r) => `${ESC}[${r.pick(COUNTS)}b`],
  ],
  'screen-wide work': [
    ['ED, EL', (r) => r.pick([`${ESC}[2J`, `${ESC}[J`, `${ESC}[1J`, `${ESC}[3J`, `${ESC}[?2J`, `${ESC}[2K`])],
    ['DECALN', () => `${ESC}#8`],
    ['RIS', () => `${ESC}c`],
    ['DECSTR', () => `${ESC}[!p`],
    ['alternate screen', (r) => `${ESC}[?${r.pick(['1049', '47', '1047'])}${r.pick(['h', 'l'])}`],
    ['DECSC, DECRC', (r) => r.pick([`${ESC}7`, `${ESC}8`])],
    ['RI at the top', () => `${ESC}[H${ESC}M`],
    ['IND, NEL, LF at the bottom', (r) => r.pick([`${ESC}[999B${ESC}D`, `${ESC}E`, `\n`])],
    ['DECSTBM', (r) => r.pick([`${ESC}[${r.int(1, 20)};${r.int(2, 80)}r`, `${ESC}[r`])],
    // The cursor's blinking is one of the widget's options: each change of it is an option change.
    ['DECSET/DECRST 12 (cursor blink)', (r) => r.pick([`${ESC}[?12h`, `${ESC}[?12l`])],
    ['DECSCUSR, DECTCEM', (r) => r.pick([`${ESC}[${r.int(0, 6)} q`, `${ESC}[?25l`, `${ESC}[?25h`])],
    ['modes 2026, 5, 3, IRM', (r) => r.pick([`${ESC}[?2026h`, `${ESC}[?2026l`, `${ESC}[?5h`, `${ESC}[?5l`, `${ESC}[?3h`, `${ESC}[?3l`, `${ESC}[4h`, `${ESC}[4l`])],
    ['text', plainText],
  ],
  'colour sets': [
    ['OSC 4, palette entries', (r) => `${ESC}]4;${Array.from({ length: r.heavy(1, 4000) }, () => `${r.int(0, 300)};${colourSpec(r)}`).join(';')}${r.pick([BEL, ST])}`],
    ['OSC 10, 11, 12', (r) => `${ESC}]${r.pick(['10', '11', '12'])};${colourSpec(r)}${r.pick([BEL, ST])}`],
    ['OSC 10 with several colours', (r) => `${ESC}]10;${Array.from({ length: r.int(2, 4) }, () => colourSpec(r)).join(';')}${BEL}`],
    ['OSC 104, 110, 111, 112', (r) => `${ESC}]${r.pick(['104', `104;${r.int(0, 255)}`, '110', '111', '112'])}${r.pick([BEL, ST])}`],
    ['OSC 104 of many entries', (r) => `${ESC}]104;${Array.from({ length: r.heavy(1, 4000) }, () => r.int(0, 300)).join(';')}${BEL}`],
    ['colour sets and text', (r) => `${ESC}]4;${r.int(0, 255)};${colourSpec(r)}${BEL}${ESC}[38;5;${r.int(0, 255)}m${plainText(r)}${ESC}[m`],
    ['text', plainText],
  ],
  bells: [
    ['BEL', (r) => BEL.repeat(r.heavy(1, 60000))],
    ['BEL and text', (r) => `${plainText(r)}${BEL}`],
    ['BEL as string terminators', (r) => `${ESC}]2;${text(r, r.int(1, 20))}${BEL}${BEL}`],
    ['text', plainText],
  ],
  'bidi controls': [
    ['bidi controls alone', (r) => r.of(BIDI, r.heavy(1, 20000))],
    ['right-to-left text with controls', (r) => bidiText(r, r.heavy(1, 2000))],
    ['bidi controls on each character', (r) => (r.pick([...RTL, ...'abc']) + r.pick(BIDI)).repeat(r.heavy(1, 2000))],
    ['overrides never closed, in the last column', (r) => `${ESC}[9999G${r.pick(['\u202e', '\u202d', '\u2067'])}${r.of(RTL, r.int(1, 4))}`],
    ['a repeat of a bidi-marked cell', (r) => `${r.pick(RTL)}${r.of(BIDI, r.heavy(1, 40))}${ESC}[${r.pick(COUNTS)}b`],
    ['text', plainText],
  ],
  'variation selectors': [
    ['selectors on a character', (r) => r.pick(VS_BASES) + r.of(VS, r.heavy(1, 20000))],
    ['emoji and text presentation', (r) => (r.pick(VS_BASES) + r.pick(['\ufe0f', '\ufe0e'])).repeat(r.heavy(1, 2000))],
    ['selectors at a line start', (r) => `\r${r.of(VS, r.heavy(1, 2000))}`],
    ['emoji presentation in the last column', (r) => `${ESC}[9999G${r.pick(VS_BASES)}\ufe0f${r.chance(0.5) ? r.pick(VS_BASES) : ''}`],
    ['a repeat of a selected cell', (r) => `${r.pick(VS_BASES)}${r.pick(['\ufe0f', '\ufe0e', r.pick(VS)])}${ESC}[${r.pick(COUNTS)}b`],
    ['text', plainText],
  ],
  links: [
    ['linked text', (r) => `${link(r)}${plainText(r)}${unlink(r)}`],
    ['a link on every character', (r) => Array.from({ length: r.heavy(1, 400) }, () => `${link(r, `id=${r.int(0, 5)}`)}${r.pick([...PRINTABLE])}`).join('') + unlink(r)],
    ['links never closed', (r) => `${link(r)}${plainText(r)}`],
    ['long addresses', (r) => `${ESC}]8;;http://example.com/${r.of(PRINTABLE.replace(/[;\\]/g, ''), r.heavy(100, 60000))}${BEL}x${unlink(r)}`],
    ['links over wide and marked cells', (r) => `${link(r)}${r.of(WIDE, r.int(1, 40))}${r.pick(BASES)}${marks(r, 8)}${unlink(r)}`],
    ['a repeat of a linked cell', (r) => `${link(r)}${r.pick(BASES)}${ESC}[${r.pick(COUNTS)}b${unlink(r)}`],
    ['text', plainText],
  ],
  controls: [
    ['BEL', (r) => BEL.repeat(r.heavy(1, 5000))],
    ['BS', (r) => '\b'.repeat(r.heavy(1, 2000))],
    ['HT', (r) => '\t'.repeat(r.heavy(1, 2000))],
    ['LF, VT, FF, CR', (r) => r.of('\n\x0b\x0c\r', r.heavy(1, 2000))],
    ['character sets', (r) => `\x0e${text(r, r.int(1, 20))}\x0f${ESC}(0${text(r, r.int(1, 20))}${ESC}(B${ESC})0${ESC}*0${ESC}+0${ESC}n${ESC}o`],
    ['NUL, ENQ, DEL, C1', (r) => r.of('\x00\x05\x7f\x84\x85\x88\x8d\x90\x9c', r.heavy(1, 500))],
    ['ESC and any character', (r) => ESC + r.pick([...PRINTABLE])],
    ['DECDHL, DECSWL, DECDWL', (r) => `${ESC}#${r.int(3, 6)}${text(r, r.int(1, 20))}`],
    ['text', plainText],
  ],
};

/** Bytes that are no UTF-8, for the mixed class: the back end's decoder meets them. */
const rawBytes = (r) => Buffer.from(Array.from({ length: r.int(1, 16) }, () => r.int(0x80, 0xff)));

classes.mixed = [
  ...Object.entries(classes).flatMap(([name, kinds]) => kinds.map(([label, make]) => [`${name}: ${label}`, make])),
  ['bytes that are no UTF-8', rawBytes],
];

/**
 * The weights of a class's kinds in one piece: in 30 % of the pieces one
 * kind alone; in 45 %, one to three kinds weigh 1 and the others 0.02 (a
 * piece mostly of a few kinds); in the other 25 % every kind alike.
 */
function weights(r, n) {
  const x = r.next();
  if (x < 0.25) return Array(n).fill(1);
  const w = Array(n).fill(x < 0.55 ? 0 : 0.02);
  for (let k = x < 0.55 ? 1 : r.int(1, Math.min(3, n)); k > 0; k--) w[r.int(0, n - 1)] = 1;
  return w;
}
const weighted = (r, w) => {
  let x = r.next() * w.reduce((a, b) => a + b, 0);
  for (let i = 0; i < w.length; i++) if ((x -= w[i]) < 0) return i;
  return w.length - 1;
};

export const CLASSES = Object.keys(classes);

/**
 * Fills a piece of exactly PIECE_BYTES from `next(room)`: the last stretch is
 * cut at the piece's end (cut back to a whole UTF-8 character, so only the
 * mixed class's own raw bytes are no UTF-8) and spaces fill what is left.
 */
function fill(next) {
  const parts = [];
  let size = 0;
  let raw = false;
  while (size < PIECE_BYTES) {
    const part = next(PIECE_BYTES - size);
    raw = Buffer.isBuffer(part);
    const bytes = raw ? part : Buffer.from(part, 'utf8');
    parts.push(bytes);
    size += bytes.length;
  }
  let all = Buffer.concat(parts, size).subarray(0, PIECE_BYTES);
  if (size > PIECE_BYTES && !raw) {
    let end = PIECE_BYTES;
    // Back off a character cut in two (a lead byte 11xxxxxx and its continuations 10xxxxxx).
    let k = end - 1;
    while (k > end - 4 && (all[k] & 0xc0) === 0x80) k--;
    const need = all[k] >= 0xf0 ? 4 : all[k] >= 0xe0 ? 3 : all[k] >= 0xc0 ? 2 : 1;
    if (k + need > end) end = k;
    all = Buffer.concat([all.subarray(0, end), Buffer.alloc(PIECE_BYTES - end, 0x20)]);
  }
  return Buffer.from(all);
}

/**
 * Piece `index` of class `name` for `seed`, with its name, seed and offset,
 * and what it is made of: its class's kinds that weigh most in it, or
 * "every kind".
 */
export function piece(name, seed, index) {
  const kinds = classes[name];
  if (!kinds) throw new Error(`no class ${JSON.stringify(name)}; the classes are ${CLASSES.join(', ')}`);
  const r = random(hash(`${seed}/${name}/${index}`));
  const w = weights(r, kinds.length);
  const bytes = fill((room) => kinds[weighted(r, w)][1](r, room));
  const most = kinds.filter((_, i) => w[i] === 1).map(([label]) => label);
  const made = most.length === kinds.length ? 'every kind' : `${w.includes(0.02) ? 'mostly ' : ''}${most.join(', ')}`;
  return { name, seed, index, offset: index * PIECE_BYTES, bytes, made };
}

/** The piece of class `name` at byte `offset` of its stream for `seed` (offsets are multiples of PIECE_BYTES). */
export function pieceAt(name, seed, offset) {
  if (offset % PIECE_BYTES !== 0) throw new Error(`offset ${offset} is not a multiple of ${PIECE_BYTES}`);
  return piece(name, seed, offset / PIECE_BYTES);
}

/** 64 KiB of plain text: lines of words and numbers of 10 to 200 characters, each ending in a line feed. */
export function plainPiece(seed, index) {
  const r = random(hash(`${seed}/plain/${index}`));
  return { name: 'plain text', seed, index, offset: index * PIECE_BYTES, bytes: fill(() => `${text(r, r.int(10, 200))}\n`) };
}

/**
 * Where a piece of `length` bytes is cut into `writes` writes: the offsets
 * of the cuts, at random points (inside characters and sequences alike).
 */
export function splitPoints(seed, length, writes) {
  const r = random(hash(`${seed}/splits`));
  const cuts = new Set();
  while (cuts.size < Math.min(writes - 1, length - 1)) cuts.add(r.int(1, length - 1));
  return [...cuts].sort((a, b) => a - b);
}

/**
 * What follows every piece: CAN ends any sequence or string the piece left
 * open; then the normal screen, a soft reset (attributes, modes, scroll
 * region, character sets, the cursor shown) and the marker on a fresh line
 * at the bottom of the screen.
 */
export function trailer(marker) {
  return `\x18${ESC}[?47l${ESC}[!p${ESC}[9999;1H\r\n${marker}\r\n`;
}

/** The theme's colours back (indexed, foreground, background, cursor). */
export const RESTORE_COLOURS = `${ESC}]104${ST}${ESC}]110${ST}${ESC}]111${ST}${ESC}]112${ST}`;

/**
 * What follows a piece's marker, outside its time: the screen erased, so
 * that what the piece left on it (a cell holding thousands of marks) is not
 * drawn again in the next piece's time, and the theme's colours back after
 * a piece that may have changed them (a restore costs the page about 25 ms).
 */
export function settling(bytes) {
  return `${changesColours(bytes) ? RESTORE_COLOURS : ''}${ESC}[2J`;
}

/** Whether `bytes` may change the terminal's colours: an OSC 4, 10, 11, 12 or their resets, in either form. */
export function changesColours(bytes) {
  return /(?:\x1b\]|\xc2\x9d)(?:4|10|11|12|104|110|111|112)(?:;|\x07|\x1b|\xc2\x9c)/.test(bytes.toString('latin1'));
}
