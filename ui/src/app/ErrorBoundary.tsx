// Catches a failure while drawing the interface and offers to start over:
// "Réessayer" draws the shell afresh, so every start-up step runs again.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { CircleExclamationPoint } from "lucide-react";
import { logger } from "../lib/logger";

interface Props {
  children: ReactNode;
}

interface State {
  error: unknown;
  hasError: boolean;
  // A new key for the children: a retry mounts a brand-new shell.
  generation: number;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, hasError: false, generation: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, hasError: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    logger.error("Interface error:", error, info.componentStack);
  }

  private retry = () => {
    this.setState((s) => ({ error: null, hasError: false, generation: s.generation + 1 }));
  };

  render() {
    if (!this.state.hasError) {
      return (
        <ErrorBoundaryChild key={this.state.generation}>{this.props.children}</ErrorBoundaryChild>
      );
    }
    return (
      <main className="error-screen">
        <div className="glass-panel error-panel enter" role="alert">
          <CircleExclamationPoint className="error-panel-icon" aria-hidden="true" />
          <h1 className="error-panel-title">Erreur inattendue</h1>
          <p className="error-panel-text">
            L'interface a rencontré une erreur. Redémarrez l'application si le problème persiste.
          </p>
          <button type="button" className="btn-primary" onClick={this.retry}>
            Réessayer
          </button>
        </div>
      </main>
    );
  }
}

function ErrorBoundaryChild({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
