// The sentences the back end answers about the credential store, read from
// the headers that define them, so a fake answers with the real words and a
// changed sentence shows up here instead of in a fake that no longer matches.
import { readFileSync } from "node:fs";
import { join } from "node:path";

const header = (path: string) => readFileSync(join(process.cwd(), "..", path), "utf8");

/** The text of a C++ `std::string_view` constant made of adjacent string literals. */
function constant(source: string, name: string): string {
  const m = new RegExp(`\\b${name}\\s*=\\s*((?:"(?:[^"\\\\]|\\\\.)*"\\s*)+);`).exec(source);
  if (!m) throw new Error(`${name} is not defined as a string constant`);
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((part) => JSON.parse(`"${part[1]}"`) as string).join("");
}

const keychain = header("src/platform/keychain.hpp");
const secrets = header("src/localdata/secrets.hpp");

export const KEYRING_TEXTS = {
  /** No credential store can be reached. */
  noStore: constant(keychain, "kKeychainUnreachableText"),
  /** A call the keyring has not answered (it hangs, or shows a prompt nobody answers). */
  waiting: constant(keychain, "kKeychainWaitingText"),
  /** The keyring shows its password prompt. */
  prompt: constant(keychain, "kKeychainPromptText"),
  /** Its unlock prompt was closed without an answer. */
  dismissed: constant(keychain, "kKeychainDismissedText"),
  /** Its unlock prompt was closed without an answer, at a removal. */
  dismissedDelete: constant(keychain, "kKeychainDismissedDeleteText"),
  /** Locked, and it could not show its prompt at all. */
  noPrompt: constant(keychain, "kKeychainNoPromptText"),
  /** Its "choose password" prompt was closed without an answer. */
  notCreated: constant(keychain, "kKeychainNotCreatedText"),
  /** Locked, no prompt closed. */
  locked: constant(keychain, "kKeychainLockedText"),
  /** No keyring yet. */
  noKeyring: constant(keychain, "kKeychainNoKeyringText"),
  /** A save the keyring has not answered. */
  savePending: constant(secrets, "kSavePendingText"),
  /** A delete the keyring has not answered. */
  deletePending: constant(secrets, "kDeletePendingText"),
} as const;
