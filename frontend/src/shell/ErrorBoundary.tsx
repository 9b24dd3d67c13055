import { Component, type ErrorInfo, type ReactNode } from "react";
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

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="qv-crash" role="alert">
        <Icon name="alert" size={28} />
        <h1 className="qv-crash__title">Something went wrong</h1>
        <pre className="qv-crash__message">{messageOf(this.state.error)}</pre>
        <Button variant="primary" icon="home" onClick={this.returnHome}>Return Home</Button>
      </div>
    );
  }
}
