import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import {
  API_KEY_PROVIDERS, API_KEY_TEXTS, apiKeysReportLines, DELETE_FAILED, keyToSet, lateRefusalText, lateUnknownText, MAX_KEY_LENGTH, MAX_KEY_NAME,
  maskKey, SAVE_FAILED, unfinishedLineId, unfinishedMoreText, unfinishedText, unreadKeyText, useApiKeyStore, validateApiKeyInput,
  type ApiKeyProvider, type ApiKeyProviderInfo,
} from "../apiKeyStore";
import {
  credentialStoreNote, KEYRING_PROMPT_POLL_MS, KEYRING_WAITING_POLL_MS, keyringUnsettled, useRefreshWhileWaiting,
} from "../credentialStore";
import { SettingsCard, SettingsGroupHeading } from "../../components/SettingsControls";

function ProviderMark({ provider }: { provider: ApiKeyProviderInfo }) {
  return (
    <span className="qv-provider-mark" aria-hidden="true">
      {provider.mark ?? <Icon name="plus" size={14} />}
    </span>
  );
}

export function ApiKeysTab() {
  const apiKeys = useApiKeyStore((s) => s.apiKeys);
  // Saved keys whose value the keyring did not give (yet): listed all the same,
  // with what is known of their details.
  const unreadKeys = useApiKeyStore((s) => s.unreadKeys);
  const unreadWhy = useApiKeyStore((s) => s.unreadWhy);
  const knownNames = useApiKeyStore((s) => s.knownNames);
  const listed = useApiKeyStore((s) => s.listed);
  const listError = useApiKeyStore((s) => s.listError);
  const listNotice = useApiKeyStore((s) => s.listNotice);
  const pendingWrites = useApiKeyStore((s) => s.pendingWrites);
  const lateOutcomes = useApiKeyStore((s) => s.lateOutcomes);
  const store = useApiKeyStore((s) => s.store);
  const unfinished = useApiKeyStore((s) => s.unfinished);
  const unfinishedDismissed = useApiKeyStore((s) => s.unfinishedDismissed);
  // The report's lines this tab says (the MCP token's and the Remote connection's are said in their own tabs), less
  // those dismissed here; by what is known of each: found not as asked, or not checked yet.
  const reportLines = apiKeysReportLines(unfinished).filter((u) => !unfinishedDismissed[unfinishedLineId(u)]);
  const notHeld = reportLines.filter((u) => u.checked);
  const unchecked = reportLines.filter((u) => !u.checked);
  // How many more changes the record could not list (shown here: most are API keys' changes).
  const unfinishedMore = useApiKeyStore((s) => s.unfinishedMore);
  // The store cannot keep a key without the user now (no store, a keyring that
  // has not answered, or one that is locked): said above the list and in the
  // form with the back end's words.
  const storeNote = credentialStoreNote(store);
  const [formOpen, setFormOpen] = useState(false);
  // The saved key whose value the form sets (one the keyring holds none for), or null for a new key.
  const [target, setTarget] = useState<string | null>(null);
  const [provider, setProvider] = useState<ApiKeyProvider>("openai");
  const [name, setName] = useState("");
  const [key, setKey] = useState("");
  const [showKey, setShowKey] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [confirming, setConfirming] = useState<string | null>(null);
  const addButton = useRef<HTMLButtonElement>(null);

  // Whether keys can be kept at all, said before a save is tried.
  useEffect(() => {
    void useApiKeyStore.getState().checkStore();
  }, []);
  // Asked again: often while a save or removal waits (to say when the keyring
  // shows its password prompt); every few seconds while the keyring has not
  // answered, is locked (another program may unlock it) or a write waits for it,
  // and while the keyring can be read and lines of the report are still being
  // checked (a status answers with those checked by then).
  const anyPending = Object.keys(pendingWrites).length > 0;
  const checking = unchecked.length > 0 && store?.state === "available";
  useRefreshWhileWaiting(busy || anyPending || keyringUnsettled(store) || checking,
    () => void useApiKeyStore.getState().checkStore(), busy ? KEYRING_PROMPT_POLL_MS : KEYRING_WAITING_POLL_MS);
  // The save or removal under way waits for the user at the keyring's prompt.
  const atPrompt = busy && store?.prompt === true;

  // What became of a save or removal the keyring answered late.
  useEffect(() => {
    if (lateOutcomes.length === 0) return;
    useApiKeyStore.setState({ lateOutcomes: [] });
    // A refusal, or a change left unknown by something the back end names (its reason says what to do).
    const told = lateOutcomes.filter((o) => o.state === "refused" || (o.state === "unknown" && o.error));
    if (told.length > 0) setError(told.map((o) => (o.state === "refused" ? lateRefusalText(o) : lateUnknownText(o))).join(" "));
    const last = lateOutcomes[lateOutcomes.length - 1];
    if (last.state === "done") setStatus(last.action === "save" ? API_KEY_TEXTS.saved : `Removed ${last.name}.`);
    else setStatus("");
  }, [lateOutcomes]);
  const nameField = useRef<HTMLInputElement>(null);
  // What the keyring holds for the entry the form sets, as the list knows it now: an older key (read), none, or not
  // known yet; the form's words follow it.
  const targetKey = target === null ? undefined : apiKeys.find((k) => k.id === target);
  const setNote = target === null
    ? null
    : targetKey
      ? API_KEY_TEXTS.setNoteOlder
      : unreadKeys.includes(target) && unreadWhy[target] !== "missing"
        ? API_KEY_TEXTS.setNoteUnknown
        : API_KEY_TEXTS.setNote;

  const open = (p: ApiKeyProvider, setting: { id: string; name: string } | null = null) => {
    setProvider(p);
    setTarget(setting?.id ?? null);
    setName(setting?.name ?? "");
    setFormOpen(true);
    setConfirming(null);
    setError("");
    setStatus("");
    // Asked again: a keyring may have been unlocked since the page opened.
    void useApiKeyStore.getState().checkStore();
    setTimeout(() => nameField.current?.focus(), 0);
  };

  const cancel = () => {
    setFormOpen(false);
    setTarget(null);
    setName("");
    setKey("");
    setError("");
    setShowKey(false);
    setTimeout(() => addButton.current?.focus(), 0);
  };

  /** Runs one save or removal at a time; answers false when one already runs. */
  const exclusive = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const submit = () =>
    exclusive(async () => {
      const checked = validateApiKeyInput(name, key);
      if ("error" in checked) {
        setError(checked.error);
        return;
      }
      const keys = useApiKeyStore.getState();
      const result = target
        ? await keys.setApiKey(target, checked.name, provider, checked.key)
        : await keys.addApiKey(checked.name, provider, checked.key);
      // The store's state is asked again in every case, so the notes follow what the answer said; a save
      // can unlock the keyring (its prompt answered), and the keys not read before are read then.
      void useApiKeyStore.getState().checkStore();
      if (!result.success && !result.pending) {
        // The back end's reason (a key too long, no credential store) says what to change; only a
        // failure without one gets the general "try again".
        setError(result.error && result.error !== SAVE_FAILED ? result.error : API_KEY_TEXTS.saveFailed);
        return;
      }
      setFormOpen(false);
      setTarget(null);
      setName("");
      setKey("");
      setShowKey(false);
      setError("");
      // Not answered yet is never a failure: the key is listed, marked, and the back end's message says so.
      setStatus(result.pending ?? API_KEY_TEXTS.saved);
    });

  const remove = (id: string, keyName: string) =>
    exclusive(async () => {
      const result = await useApiKeyStore.getState().removeApiKey(id);
      void useApiKeyStore.getState().checkStore();
      if (result.success || result.pending) {
        setConfirming(null);
        setError("");
        setStatus(result.pending ?? `Removed ${keyName}.`);
      } else {
        setStatus("");
        setError(result.error && result.error !== DELETE_FAILED ? result.error : API_KEY_TEXTS.removeFailed);
      }
    });

  const locked = formOpen || busy;

  /** The name the form starts with for a key it sets: the name known for it, else none. */
  const knownNameOf = (id: string) => {
    const known = knownNames[id];
    if (!known) return "";
    // An earlier run's report calls it `API key “<name>”`.
    const quoted = /^API key \u201c(.*)\u201d$/.exec(known);
    return quoted ? quoted[1] : known;
  };

  /** "Set key" of a saved key the keyring holds no value for: the form sets the value of that entry. */
  const setKeyAction = (id: string, label: string) => (
    <Button size="sm" aria-label={`Set the key of ${label}`} disabled={locked || pendingWrites[id] !== undefined}
      onClick={() => open(apiKeys.find((k) => k.id === id)?.provider ?? "openai", { id, name: knownNameOf(id) })}>
      {API_KEY_TEXTS.setKey}
    </Button>
  );

  /** A line's "Remove", which asks first. */
  const removeAction = (id: string, keyName: string) =>
    confirming === id ? (
      <span className="qv-api-key-line__confirm">
        {atPrompt ? (
          <span className="qv-status qv-status--warning qv-api-key-prompt" role="status" data-testid="keyring-prompt">
            <span className="qv-status__dot" aria-hidden="true" />{API_KEY_TEXTS.removePrompt}
          </span>
        ) : "Remove key?"}
        <Button size="sm" disabled={busy} onClick={() => setConfirming(null)}>Cancel</Button>
        <Button size="sm" variant="danger" disabled={busy} onClick={() => void remove(id, keyName)}>Remove</Button>
      </span>
    ) : (
      <Button size="sm" aria-label={`Remove ${keyName}`} disabled={locked}
        onClick={() => {
          setConfirming(id);
          setError("");
          setStatus("");
        }}>
        Remove
      </Button>
    );

  /**
   * The mark of a line whose save or removal waits for the keyring: while the keyring shows its password prompt
   * (also after the window's own wait ended), what the user has to answer.
   */
  const waitingMark = (id: string) => {
    const action = pendingWrites[id];
    if (!action) return null;
    const prompt = store?.prompt === true;
    const text = action === "save"
      ? (prompt ? API_KEY_TEXTS.savePrompt : API_KEY_TEXTS.saveWaiting)
      : (prompt ? API_KEY_TEXTS.removePrompt : API_KEY_TEXTS.removeWaiting);
    return (
      <span className="qv-status qv-status--warning qv-api-key-line__waiting">
        <span className="qv-status__dot" aria-hidden="true" />{text}
      </span>
    );
  };

  const count = apiKeys.length + unreadKeys.length;

  return (
    <>
      <section>
        <SettingsGroupHeading
          action={<Button ref={addButton} size="sm" variant="primary" icon="plus" disabled={locked} onClick={() => open("openai")}>Add key</Button>}
        >
          {/* No count before the key list is read: it would claim there are none. */}
          Saved credentials {listed && <span className="qv-badge qv-badge--neutral">{count}</span>}
        </SettingsGroupHeading>
        {storeNote && !formOpen && <p className="qv-settings-note" role="note" data-testid="credential-store">{storeNote}</p>}

        {formOpen && (
          <form
            className="qv-settings-card qv-api-key-form"
            aria-label={target ? API_KEY_TEXTS.setTitle : "Add API key"}
            onSubmit={(e) => {
              e.preventDefault();
              void submit();
            }}
            onKeyDown={(e) => {
              if (e.key === "Escape" && !busyRef.current) {
                e.preventDefault();
                cancel();
              }
            }}
          >
            <div className="qv-api-key-form__head">
              <Icon name="key" size={16} aria-hidden="true" />
              <div>
                <h4>{target ? API_KEY_TEXTS.setTitle : "Add API key"}</h4>
                <p data-testid="api-key-form-note">{setNote ?? "Choose a provider and give this credential a recognizable name."}</p>
              </div>
            </div>
            <fieldset disabled={busy} className="qv-settings-fields qv-settings-fields--column">
              <label className="qv-field">
                <span className="qv-field__label">Provider</span>
                <select className="qv-input" value={provider} onChange={(e) => setProvider(e.target.value as ApiKeyProvider)}>
                  {API_KEY_PROVIDERS.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
                </select>
              </label>
              <label className="qv-field">
                <span className="qv-field__label">Name</span>
                <input ref={nameField} className="qv-input" placeholder="e.g. Personal account" maxLength={MAX_KEY_NAME} autoComplete="off"
                  value={name} onChange={(e) => setName(e.target.value)} />
              </label>
              <div className="qv-field">
                <label className="qv-field__label" htmlFor="qv-api-key-value">API key</label>
                <div className="qv-api-key-form__key">
                  <input id="qv-api-key-value" type={showKey ? "text" : "password"} className="qv-input qv-input--mono" placeholder="Paste your API key"
                    maxLength={MAX_KEY_LENGTH} autoComplete="off" autoCapitalize="off" spellCheck={false}
                    value={key} onChange={(e) => setKey(e.target.value)} />
                  <Button size="sm" variant="ghost" aria-label={showKey ? "Hide API key" : "Show API key"} onClick={() => setShowKey((v) => !v)}>
                    {showKey ? "Hide" : "Show"}
                  </Button>
                </div>
              </div>
            </fieldset>
            {/* While the save waits at the keyring's prompt, that is what the user has to do. A refusal that says
                the same as the store's note is said once, in the alert. */}
            {atPrompt
              ? (
                <p className="qv-status qv-status--warning qv-api-key-prompt" role="status" data-testid="keyring-prompt">
                  <span className="qv-status__dot" aria-hidden="true" />{API_KEY_TEXTS.savePrompt}
                </p>
              )
              : storeNote
                ? storeNote !== error && <p className="qv-settings-note" role="note">{storeNote}</p>
                : <p className="qv-settings-note">{API_KEY_TEXTS.stored}</p>}
            <div className="qv-api-key-form__actions">
              <Button size="sm" onClick={cancel} disabled={busy}>Cancel</Button>
              <Button size="sm" variant="primary" type="submit" disabled={busy || !name.trim() || !key.trim()}>
                {busy ? "Saving..." : "Save key"}
              </Button>
            </div>
          </form>
        )}

        {(reportLines.length > 0 || unfinishedMore > 0) && (
          <SettingsCard>
            <section aria-label={API_KEY_TEXTS.unfinishedTitle} data-testid="unfinished-report">
              <h4 className="qv-settings-card__title">
                {reportLines.length > 0 ? API_KEY_TEXTS.unfinishedTitle : API_KEY_TEXTS.unfinishedMoreTitle}
              </h4>
              {/* Each heading says what is known of the lines under it. */}
              {([
                [API_KEY_TEXTS.unfinishedNotHeld, API_KEY_TEXTS.unfinishedNote, notHeld],
                [API_KEY_TEXTS.unfinishedUnchecked, API_KEY_TEXTS.unfinishedUncheckedNote, unchecked],
              ] as const).map(([title, note, lines]) => lines.length > 0 && (
                <div key={title} className="qv-api-key-report-group">
                  <p className="qv-settings-note" role="note">{note}</p>
                  <ul className="qv-api-key-list" aria-label={title}>
                    {lines.map((u) => {
                      const id = keyToSet(u);
                      return (
                        <li key={unfinishedLineId(u)} className="qv-api-key-line">
                          <div className="qv-api-key-line__text">
                            <span className="qv-api-key-line__name">{unfinishedText(u)}</span>
                            <span className="qv-api-key-line__date">Asked {new Date(u.at).toLocaleString()}</span>
                          </div>
                          {id !== null && setKeyAction(id, u.label)}
                        </li>
                      );
                    })}
                  </ul>
                </div>
              ))}
              {unfinishedMore > 0 && (
                <p className="qv-settings-note" data-testid="unfinished-more">{unfinishedMoreText(unfinishedMore)}</p>
              )}
              <div className="qv-button-group">
                <Button size="sm" onClick={() => useApiKeyStore.getState().dismissUnfinished(reportLines, unfinishedMore > 0)}>
                  Dismiss
                </Button>
              </div>
            </section>
          </SettingsCard>
        )}

        {listError && (
          <div className="qv-settings-card qv-settings-empty" role="alert" data-testid="key-list-error">
            <Icon name="key" size={20} aria-hidden="true" />
            <h4>{API_KEY_TEXTS.listFailedTitle}</h4>
            <p>{listError}</p>
          </div>
        )}

        {listNotice && (
          <div className="qv-settings-card qv-settings-empty" data-testid="key-list-notice">
            <Icon name="key" size={20} aria-hidden="true" />
            <h4>{API_KEY_TEXTS.listRebuiltTitle}</h4>
            <p>{listNotice}</p>
          </div>
        )}

        {!formOpen && listed && !listError && count === 0 && (
          <SettingsCard className="qv-settings-empty">
            <Icon name="key" size={20} aria-hidden="true" />
            <h4>No saved keys yet</h4>
            <p>Add a provider key to keep your credentials in one place.</p>
          </SettingsCard>
        )}

        {API_KEY_PROVIDERS.map((p) => {
          const keys = apiKeys.filter((k) => k.provider === p.id);
          if (keys.length === 0) return null;
          return (
            <SettingsCard key={p.id}>
              <h4 className="qv-settings-card__title">{p.name}</h4>
              <ul className="qv-api-key-list" aria-label={p.name}>
                {keys.map((k) => (
                  <li key={k.id} className="qv-api-key-line">
                    <div className="qv-api-key-line__text">
                      <span className="qv-api-key-line__name">{k.name}</span>
                      <span className="qv-api-key-line__date">Added {new Date(k.createdAt).toLocaleDateString()}</span>
                      {waitingMark(k.id)}
                    </div>
                    <code aria-label="Masked API key">{maskKey(k.key)}</code>
                    {removeAction(k.id, k.name)}
                  </li>
                ))}
              </ul>
            </SettingsCard>
          );
        })}

        {/* Keys whose value was not read (yet), and keys whose value the keyring answered it does not hold. */}
        {([
          [API_KEY_TEXTS.unreadTitle, unreadKeys.filter((id) => unreadWhy[id] !== "missing")],
          [API_KEY_TEXTS.missingTitle, unreadKeys.filter((id) => unreadWhy[id] === "missing")],
        ] as const).map(([title, ids]) => ids.length > 0 && (
          <SettingsCard key={title}>
            <h4 className="qv-settings-card__title">{title}</h4>
            <ul className="qv-api-key-list" aria-label={title}>
              {ids.map((id) => {
                const lineName = knownNames[id] ?? API_KEY_TEXTS.unreadName;
                const why = unreadWhy[id] ?? "failed";
                return (
                  <li key={id} className="qv-api-key-line" data-unread={why}>
                    <div className="qv-api-key-line__text">
                      <span className="qv-api-key-line__name">{lineName}</span>
                      <span className="qv-api-key-line__date">{unreadKeyText(store, why)}</span>
                      {waitingMark(id)}
                    </div>
                    {why === "missing" && confirming !== id && setKeyAction(id, lineName)}
                    {removeAction(id, lineName)}
                  </li>
                );
              })}
            </ul>
          </SettingsCard>
        ))}

        <p role="alert" className="qv-settings-error">{error}</p>
        <p role="status" className="qv-settings-status">{status}</p>
      </section>

      <section>
        <SettingsGroupHeading>Providers</SettingsGroupHeading>
        <SettingsCard>
          {API_KEY_PROVIDERS.map((p) => {
            const count = apiKeys.filter((k) => k.provider === p.id).length;
            return (
              <div key={p.id} className="qv-settings-row">
                <ProviderMark provider={p} />
                <div className="qv-settings-row__text">
                  <h4 className="qv-settings-row__title">{p.name}</h4>
                  <p className="qv-settings-row__description">{p.detail}{count > 0 && ` · ${count} saved`}</p>
                </div>
                <Button size="sm" aria-label={`Add ${p.name} key`} disabled={locked} onClick={() => open(p.id)}>Add key</Button>
              </div>
            );
          })}
        </SettingsCard>
      </section>
    </>
  );
}
