// Colour arithmetic for theme derivation: parsing, mixing, WCAG 2 contrast.

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNC = /^rgba?\(\s*(.*?)\s*\)$/i;
const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;

function unsupported(text: string): never {
  throw new Error(`Unsupported colour: ${text}`);
}

function parseNumber(part: string, text: string): number {
  if (!NUMBER.test(part)) unsupported(text);
  return Number(part);
}

function parseAlpha(part: string, text: string): number {
  if (part.endsWith("%")) return parseNumber(part.slice(0, -1), text) / 100;
  return parseNumber(part, text);
}

/**
 * Reads "#rgb", "#rrggbb", "#rrggbbaa", "rgb(…)" or "rgba(…)" (components
 * separated by commas or spaces, alpha after a comma or a slash, as a number
 * or a percentage). Anything else throws "Unsupported colour: <text>".
 */
export function parseColour(text: string): Rgba {
  const t = text.trim();
  const hex = HEX.exec(t);
  if (hex) {
    let h = hex[1];
    if (h.length === 3) h = h.split("").map((c) => c + c).join("");
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return { r: n(0), g: n(2), b: n(4), a: h.length === 8 ? n(6) / 255 : 1 };
  }
  const fn = FUNC.exec(t);
  if (!fn) unsupported(text);
  const body = fn[1];
  let channels: string[];
  let alpha: string | undefined;
  if (body.includes(",")) {
    const parts = body.split(",").map((p) => p.trim());
    if (parts.length !== 3 && parts.length !== 4) unsupported(text);
    channels = parts.slice(0, 3);
    alpha = parts[3];
  } else {
    const [main, after, ...rest] = body.split("/").map((p) => p.trim());
    if (rest.length > 0 || after === "") unsupported(text);
    channels = main.split(/\s+/);
    alpha = after;
    if (channels.length === 4 && alpha === undefined) alpha = channels.pop();
    if (channels.length !== 3) unsupported(text);
  }
  const [r, g, b] = channels.map((c) => parseNumber(c, text));
  const a = alpha === undefined ? 1 : parseAlpha(alpha, text);
  if (![r, g, b, a].every(Number.isFinite)) unsupported(text);
  return { r, g, b, a: Math.min(1, Math.max(0, a)) };
}

const clampByte = (v: number) => Math.min(255, Math.max(0, Math.round(v)));

/** "#rrggbb" in lower case; alpha is dropped. */
export function toHex(c: Rgba): string {
  return "#" + [c.r, c.g, c.b].map((v) => clampByte(v).toString(16).padStart(2, "0")).join("");
}

/** A colour at the given alpha, as "rgb(R G B / A)" with A rounded to three decimals. */
export function withAlpha(colour: string, alpha: number): string {
  const c = parseColour(colour);
  const a = Math.round(alpha * 1000) / 1000;
  return `rgb(${clampByte(c.r)} ${clampByte(c.g)} ${clampByte(c.b)} / ${a})`;
}

/** Linear mix from a to b by t (clamped to 0-1), per channel, alpha ignored. */
export function mixColours(a: string, b: string, t: number): string {
  const x = parseColour(a);
  const y = parseColour(b);
  const k = Math.min(1, Math.max(0, t));
  return toHex({ r: x.r + (y.r - x.r) * k, g: x.g + (y.g - x.g) * k, b: x.b + (y.b - x.b) * k, a: 1 });
}

/** A translucent colour laid over an opaque background. */
export function composite(colour: string, background: string): string {
  const c = parseColour(colour);
  return mixColours(background, toHex(c), c.a);
}

function channel(v: number): number {
  const s = clampByte(v) / 255;
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

/** WCAG 2 relative luminance. */
export function luminance(colour: string): number {
  const c = parseColour(colour);
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

/** WCAG 2 contrast ratio, from 1 to 21. */
export function contrastRatio(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

const WHITE = "#ffffff";
const BLACK = "#000000";

/**
 * Moves `colour` toward white (dark backgrounds) or black in steps of 0.04
 * until its lowest contrast against every background reaches `target`;
 * pure white or black when no step does.
 */
export function ensureContrast(colour: string, backgrounds: string[], target: number): string {
  let darkest = backgrounds[0];
  for (const bg of backgrounds) if (luminance(bg) < luminance(darkest)) darkest = bg;
  const direction = luminance(darkest) < 0.18 ? WHITE : BLACK;
  for (let i = 0; i < 25; i++) {
    const candidate = mixColours(colour, direction, i * 0.04);
    if (Math.min(...backgrounds.map((bg) => contrastRatio(candidate, bg))) >= target) return candidate;
  }
  return direction;
}
