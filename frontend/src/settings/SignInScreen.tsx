import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { BrandMark } from "../components/BrandMark";
import { useAuthStore } from "../stores/authStore";

/** The account service's page for new accounts and password resets (set at build time). */
export const ACCOUNT_PAGE_URL: string = (import.meta.env.VITE_QV_ACCOUNT_PAGE_URL ?? "").trim();

type Field = "email" | "password";

/** The local validation of the sign-in form, first failing field wins. */
export function validateSignIn(email: string, password: string): { field: Field; text: string } | null {
  if (email.trim() === "") return { field: "email", text: "Enter your email address" };
  if (password === "") return { field: "password", text: "Enter your password" };
  return null;
}

export function SignInScreen() {
  const id = useId();
  const emailRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [localError, setLocalError] = useState<{ field: Field; text: string } | null>(null);
  const [invalidPassword, setInvalidPassword] = useState(false);
  const isLoading = useAuthStore((s) => s.isLoading);
  const storeError = useAuthStore((s) => s.error);

  useEffect(() => emailRef.current?.focus(), []);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (isLoading) return;
    const problem = validateSignIn(email, password);
    setLocalError(problem);
    setInvalidPassword(false);
    if (problem) {
      (problem.field === "email" ? emailRef : passwordRef).current?.focus();
      return;
    }
    const outcome = await useAuthStore.getState().loginWithPassword(email.trim(), password);
    if (!outcome.success && outcome.code === "invalid_credentials") {
      setInvalidPassword(true);
      setPassword("");
      passwordRef.current?.focus();
    }
  };

  const errorText = localError?.text ?? storeError ?? "";
  const errorId = `${id}-error`;
  const emailInvalid = localError?.field === "email";
  const passwordInvalid = localError?.field === "password" || invalidPassword;

  return (
    <main className="qv-signin">
      <div className="qv-signin__card">
        <BrandMark size={40} detailed />
        <h1 className="qv-signin__title">Quorvelle</h1>
        <p className="qv-signin__subtitle">Sign in with your Quorvelle account</p>
        <form aria-label="Sign in" className="qv-form" onSubmit={submit} noValidate>
          <label className="qv-field">
            <span className="qv-field__label">Email</span>
            <input ref={emailRef} className="qv-input" type="email" autoComplete="email" value={email}
              onChange={(e) => setEmail(e.target.value)} aria-invalid={emailInvalid || undefined}
              aria-describedby={emailInvalid ? errorId : undefined} />
          </label>
          <label className="qv-field">
            <span className="qv-field__label">Password</span>
            <input ref={passwordRef} className="qv-input" type="password" autoComplete="current-password" value={password}
              onChange={(e) => setPassword(e.target.value)} aria-invalid={passwordInvalid || undefined}
              aria-describedby={passwordInvalid ? errorId : undefined} />
          </label>
          <p id={errorId} role="alert" className="qv-alert-line">{errorText}</p>
          <Button type="submit" variant="primary" disabled={isLoading}>{isLoading ? "Signing in…" : "Sign in"}</Button>
        </form>
        <Button variant="ghost" size="md" disabled={!ACCOUNT_PAGE_URL}
          onClick={() => desktopApi()?.window.openExternal(ACCOUNT_PAGE_URL).catch(() => {})}>
          Create an account or reset your password
        </Button>
      </div>
    </main>
  );
}
