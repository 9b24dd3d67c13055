// Checks a command reply against the shared description of reply shapes
// (contracts/replies.json), the same file the back end's tests check the real
// commands against. The fake shell uses it so a canned reply cannot take a
// shape the real command never answers with.
import contracts from "../../../contracts/replies.json";

export type Shape =
  | "string" | "number" | "boolean" | "null" | "any"
  | { object: Record<string, Shape>; optional?: Record<string, Shape> }
  | { array: Shape }
  | { map: Shape }
  | { oneOf: Shape[] }
  | { const: unknown };

const SHAPES = (contracts as unknown as { replies: Record<string, Shape> }).replies;

/** The described reply shape of a command, if it has one. */
export function replyShape(cmd: string): Shape | undefined {
  return Object.prototype.hasOwnProperty.call(SHAPES, cmd) ? SHAPES[cmd] : undefined;
}

/** The commands with a described reply. */
export const describedCommands = (): string[] => Object.keys(SHAPES);

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** Why `value` does not fit `shape` (with the path to the offending part), or undefined when it fits. */
export function shapeMismatch(value: unknown, shape: Shape, at = "reply"): string | undefined {
  if (typeof shape === "string") {
    if (shape === "any") return undefined;
    if (shape === "null") return value === null ? undefined : `${at} is not null`;
    if (shape === "number") return typeof value === "number" && Number.isFinite(value) ? undefined : `${at} is not a number`;
    return typeof value === shape ? undefined : `${at} is not a ${shape}`;
  }
  if ("const" in shape) return value === shape.const ? undefined : `${at} is not ${JSON.stringify(shape.const)}`;
  if ("oneOf" in shape) {
    const misses = shape.oneOf.map((s) => shapeMismatch(value, s, at));
    return misses.some((m) => m === undefined) ? undefined : misses.join("; or ");
  }
  if ("array" in shape) {
    if (!Array.isArray(value)) return `${at} is not an array`;
    for (let i = 0; i < value.length; i++) {
      const m = shapeMismatch(value[i], shape.array, `${at}[${i}]`);
      if (m) return m;
    }
    return undefined;
  }
  if (!isRecord(value)) return `${at} is not an object`;
  if ("map" in shape) {
    for (const [k, v] of Object.entries(value)) {
      const m = shapeMismatch(v, shape.map, `${at}.${k}`);
      if (m) return m;
    }
    return undefined;
  }
  const optional = shape.optional ?? {};
  for (const [k, s] of Object.entries(shape.object)) {
    if (!(k in value)) return `${at}.${k} is missing`;
    const m = shapeMismatch(value[k], s, `${at}.${k}`);
    if (m) return m;
  }
  for (const [k, v] of Object.entries(value)) {
    if (k in shape.object) continue;
    if (!(k in optional)) return `${at}.${k} is not a field of this reply`;
    const m = shapeMismatch(v, optional[k], `${at}.${k}`);
    if (m) return m;
  }
  return undefined;
}
