import { Component, type ErrorInfo, type ReactNode } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Icon } from "../components/Icon";

interface State {
  error: unknown;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Replaces the whole view with a recovery panel when rendering fails. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error("Unknown error") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Rendering failed", error, info.componentStack);
  }

  private returnHome = () => {
    window.location.hash = "/";
    this.setState({ error: null });
  };

  // The panel replaces the title bar of the frameless window, and nothing is left to confirm a
  // close: this closes the window at once, stopping whatever still runs.
  private closeWindow = () => {
    desktopApi()?.window.confirmClose().catch(() => {});
  };

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="qv-crash" role="alert">
        <Icon name="alert" size={28} />
        <h1 className="qv-crash__title">Something went wrong</h1>
        <pre className="qv-crash__message">{messageOf(this.state.error)}</pre>
        <div className="qv-crash__actions">
          <Button variant="primary" icon="home" onClick={this.returnHome}>Return Home</Button>
          {desktopApi() && <Button variant="secondary" icon="windowClose" onClick={this.closeWindow}>Close window</Button>}
        </div>
      </div>
    );
  }
}
