import { useRef, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Icon } from "../../components/Icon";
import { SignInScreen } from "../SignInScreen";
import { useAuthStore } from "../../stores/authStore";
import { useApiKeyStore, type Profile } from "../apiKeyStore";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";
import { capitalised } from "../text";

/** The Account tab of a build without an account service. */
export const LOCAL_ACCOUNT_TEXT = "Sign-in is not available in this build: Quorvelle runs as a local account on this device.";

/** The avatar text: the profile's own, else the first letter of the name or e-mail, else "U". */
export function avatarText(p: Pick<Profile, "avatar" | "name" | "email">): string {
  return (p.avatar || p.name?.[0] || p.email?.[0] || "U").toUpperCase();
}

export function AccountTab({ platform }: { platform: string }) {
  const { user, isLoading } = useApiKeyStore();
  const localAccount = useAuthStore((s) => s.localAccount);
  const [editing, setEditing] = useState(false);
  const [error, setError] = useState("");

  if (isLoading) return <SettingsCard>Loading...</SettingsCard>;
  if (!user && localAccount) {
    return (
      <SettingsCard>
        <SettingsRow title="Local account" description={LOCAL_ACCOUNT_TEXT} />
      </SettingsCard>
    );
  }
  if (!user) return <SignInScreen />;

  const signOut = async () => {
    try {
      await useApiKeyStore.getState().logout();
      setError("");
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : "Could not sign out.");
    }
  };

  return (
    <>
      <section>
        <SettingsGroupHeading>Profile</SettingsGroupHeading>
        <SettingsCard>
          <div className="qv-settings-profile">
            <span className="qv-settings-avatar" aria-hidden="true">{avatarText(user)}</span>
            <div className="qv-settings-profile__text">
              <div className="qv-settings-profile__name">
                {user.name}
                <span className="qv-badge qv-badge--neutral"><span className="qv-settings-dot" aria-hidden="true" />Active</span>
              </div>
              <div className="qv-settings-profile__email"><Icon name="mail" size={13} aria-hidden="true" /> {user.email}</div>
            </div>
            <Button size="sm" onClick={() => setEditing(true)}>Edit profile</Button>
          </div>
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading>Session</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow
            title={<>Current device <span className="qv-badge qv-badge--neutral">This session</span></>}
            description={`Quorvelle Desktop · ${capitalised(platform)}`}
          />
          <SettingsRow title="Sign out" description="End your session on this device.">
            <Button size="sm" variant="danger" onClick={() => void signOut()}>Sign out</Button>
          </SettingsRow>
          {error && <p role="alert" className="qv-settings-error">{error}</p>}
        </SettingsCard>
      </section>
      {editing && <EditProfileDialog profile={user} onClose={() => setEditing(false)} />}
    </>
  );
}

function EditProfileDialog({ profile, onClose }: { profile: Profile; onClose(): void }) {
  const [name, setName] = useState(profile.name);
  const [avatar, setAvatar] = useState(profile.avatar ?? "");
  const nameField = useRef<HTMLInputElement>(null);
  const save = async () => {
    const n = name.trim();
    const a = avatar.trim();
    await useApiKeyStore.getState().updateProfile(n || undefined, a || undefined);
    onClose();
  };
  return (
    <Dialog
      open
      onClose={onClose}
      title="Edit profile"
      initialFocus={nameField}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" onClick={() => void save()}>Save</Button>
        </>
      }
    >
      <form className="qv-settings-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <label className="qv-field">
          <span className="qv-field__label">Name</span>
          <input ref={nameField} className="qv-input" placeholder="Your name" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="qv-field">
          <span className="qv-field__label">Avatar (emoji or URL, optional)</span>
          <input className="qv-input" placeholder="🙂" value={avatar} onChange={(e) => setAvatar(e.target.value)} />
        </label>
      </form>
    </Dialog>
  );
}
