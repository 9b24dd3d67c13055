// The split panes inside one slot pane: a binary tree of terminals, kept in
// the pane's memory only.
import { randomUuid } from "../lib/uuid";

export interface TerminalNode {
  type: "terminal";
  id: string;
  command?: string;
}
export interface SplitNode {
  type: "split";
  id: string;
  direction: "horizontal" | "vertical";
  ratio: number;
  children: [SplitPaneTree, SplitPaneTree];
}
export type SplitPaneTree = TerminalNode | SplitNode;

/** The unsplit pane of a slot. */
export const rootNode = (slotId: string): TerminalNode => ({ type: "terminal", id: slotId });

function splitId(): string {
  const rand = Array.from({ length: 4 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
  return `split-${Date.now()}-${rand}`;
}

/** Every terminal id of a tree, in order. */
export function terminalIds(tree: SplitPaneTree): string[] {
  return tree.type === "terminal" ? [tree.id] : [...terminalIds(tree.children[0]), ...terminalIds(tree.children[1])];
}

export const isSplit = (tree: SplitPaneTree): boolean => tree.type === "split";

/**
 * Splits the terminal `targetId` (or the root when the tree is unsplit or the
 * target is missing) into itself and a new terminal with no command, whose id
 * extends the split one's with "-s" and a UUID. Returns the tree and the new id.
 */
export function splitPane(
  tree: SplitPaneTree,
  targetId: string,
  direction: "horizontal" | "vertical",
): { tree: SplitPaneTree; newId: string } {
  const target = tree.type === "terminal" || !terminalIds(tree).includes(targetId) ? terminalIds(tree)[0] : targetId;
  let newId = "";
  const walk = (node: SplitPaneTree): SplitPaneTree => {
    if (node.type === "terminal") {
      if (node.id !== target) return node;
      newId = `${node.id}-s${randomUuid()}`;
      return { type: "split", id: splitId(), direction, ratio: 0.5, children: [node, { type: "terminal", id: newId }] };
    }
    return { ...node, children: [walk(node.children[0]), walk(node.children[1])] };
  };
  // An unsplit tree splits at its root node.
  return { tree: walk(tree), newId };
}

/** The tree without the terminal `id`: its sibling takes the parent's place. The last terminal is never removed. */
export function removePane(tree: SplitPaneTree, id: string): SplitPaneTree {
  if (tree.type === "terminal") return tree;
  const walk = (node: SplitPaneTree): SplitPaneTree | null => {
    if (node.type === "terminal") return node.id === id ? null : node;
    const a = walk(node.children[0]);
    const b = walk(node.children[1]);
    if (a === null) return b;
    if (b === null) return a;
    if (a === node.children[0] && b === node.children[1]) return node;
    return { ...node, children: [a, b] };
  };
  return walk(tree) ?? tree;
}

/** Sets the ratio of a split node, clamped to 0.15..0.85. */
export function setRatio(tree: SplitPaneTree, splitNodeId: string, ratio: number): SplitPaneTree {
  if (tree.type === "terminal") return tree;
  if (tree.id === splitNodeId) return { ...tree, ratio: clampSplitRatio(ratio) };
  return { ...tree, children: [setRatio(tree.children[0], splitNodeId, ratio), setRatio(tree.children[1], splitNodeId, ratio)] };
}

export const clampSplitRatio = (r: number): number => (Number.isFinite(r) ? Math.min(0.85, Math.max(0.15, r)) : 0.5);
