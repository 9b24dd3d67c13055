// The editor component's set-up: one EditorState per document, built from
// the standard editing features, the grammar of the language table and
// "tok-*" classes that the stylesheet colours from the theme's syntax tokens.
import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { cpp } from "@codemirror/lang-cpp";
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { java } from "@codemirror/lang-java";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { php } from "@codemirror/lang-php";
import { python } from "@codemirror/lang-python";
import { rust } from "@codemirror/lang-rust";
import { sql } from "@codemirror/lang-sql";
import { xml } from "@codemirror/lang-xml";
import { yaml } from "@codemirror/lang-yaml";
import {
  bracketMatching, foldGutter, foldKeymap, indentOnInput, indentUnit, syntaxHighlighting,
} from "@codemirror/language";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { EditorState, type Extension } from "@codemirror/state";
import {
  crosshairCursor, drawSelection, EditorView, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers,
  rectangularSelection, runScopeHandlers,
} from "@codemirror/view";
import { classHighlighter } from "@lezer/highlight";
import type { Grammar } from "./editorModel";
import { typedText, type HeldKey } from "./keyHold";

function grammarExtension(g: Grammar): Extension {
  switch (g) {
    case "typescript": return javascript({ typescript: true });
    case "tsx": return javascript({ typescript: true, jsx: true });
    case "javascript": return javascript();
    case "jsx": return javascript({ jsx: true });
    case "json": return json();
    case "html": return html();
    case "css": return css();
    case "markdown": return markdown();
    case "python": return python();
    case "rust": return rust();
    case "java": return java();
    case "cpp": return cpp();
    case "php": return php();
    case "yaml": return yaml();
    case "xml": return xml();
    case "sql": return sql();
    default: return [];
  }
}

const theme = EditorView.theme({
  "&": { height: "100%", color: "var(--qv-text-primary)", backgroundColor: "var(--qv-bg-base, transparent)" },
  ".cm-scroller": { fontFamily: "var(--qv-font-mono)", fontSize: "13px" },
  ".cm-gutters": { backgroundColor: "transparent", color: "var(--qv-text-muted)", border: "none" },
  ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "var(--qv-state-hover)" },
  ".cm-cursor": { borderLeftColor: "var(--qv-text-primary)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "var(--qv-state-selected, rgba(100,140,255,.3))" },
});

export interface StateOptions {
  text: string;
  /** The unit new lines and Tab indent by: the file's own (see `detectIndent`). */
  indent: string;
  grammar: Grammar;
  readOnly: boolean;
  onSave(): void;
  /** Extensions shared by every document, such as the change listener. */
  shared: Extension;
}

/** A fresh document state: text, empty undo history, the language's grammar. */
export function createEditorState({ text, indent, grammar, readOnly, onSave, shared }: StateOptions): EditorState {
  return EditorState.create({
    doc: text,
    extensions: [
      lineNumbers(), highlightActiveLineGutter(), foldGutter(), history(), drawSelection(),
      EditorState.allowMultipleSelections.of(true), indentOnInput(), bracketMatching(), closeBrackets(),
      autocompletion(), rectangularSelection(), crosshairCursor(), highlightActiveLine(), highlightSelectionMatches(),
      syntaxHighlighting(classHighlighter), EditorState.tabSize.of(2), indentUnit.of(indent), EditorView.lineWrapping,
      keymap.of([
        { key: "Mod-s", run: () => { onSave(); return true; }, preventDefault: true },
        ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap, ...completionKeymap,
        indentWithTab,
      ]),
      EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly),
      grammarExtension(grammar), theme, shared,
    ],
  });
}

/**
 * Applies key presses held while the editor was not there yet, in order, as if typed into it now:
 * a press the key bindings take runs its command (Enter, Backspace, arrows, Mod+S), and a press
 * that types a character goes through the input handlers (closing brackets) and is inserted.
 */
export function applyHeldKeys(view: EditorView, keys: readonly HeldKey[]): void {
  for (const k of keys) {
    const event = new KeyboardEvent("keydown", { ...k, bubbles: true, cancelable: true });
    if (runScopeHandlers(view, event, "editor")) continue;
    const text = typedText(k);
    if (text === null || view.state.readOnly) continue;
    const { from, to } = view.state.selection.main;
    const insert = () => view.state.update(view.state.replaceSelection(text), { userEvent: "input.type", scrollIntoView: true });
    if (view.state.facet(EditorView.inputHandler).some((h) => h(view, from, to, text, insert))) continue;
    view.dispatch(insert());
  }
}
