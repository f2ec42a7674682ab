// A fault while drawing one part of the page stays in that part: it says what failed and the
// rest of the window goes on working. Without a boundary React takes the whole page down with
// the fault, and the window goes blank.
import { Component, type ReactNode } from "react";

interface BoundaryProps {
  /** What shows in place of the part: the fault, and a way to draw the part again. */
  fallback: (fault: string, retry: () => void) => ReactNode;
  /** A new value draws the part again (the next record may be whole). */
  resetOn?: unknown;
  children?: ReactNode;
}

interface BoundaryState {
  fault: string | null;
  resetOn: unknown;
}

/** The words of a fault: its message, else its text. */
export function faultText(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  return message.trim() || "an unknown fault";
}

export class Boundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { fault: null, resetOn: this.props.resetOn };

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { fault: faultText(error) };
  }

  static getDerivedStateFromProps(p: BoundaryProps, s: BoundaryState): Partial<BoundaryState> | null {
    return Object.is(p.resetOn, s.resetOn) ? null : { fault: null, resetOn: p.resetOn };
  }

  private retry = () => this.setState({ fault: null });

  render() {
    return this.state.fault === null ? this.props.children : this.props.fallback(this.state.fault, this.retry);
  }
}
