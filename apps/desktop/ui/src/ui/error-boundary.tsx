/**
 * Keeps a failing view from taking the whole window down: the view's place
 * shows what failed and a way to try again, and the rest of the shell stays.
 */
import { Component, type ReactNode } from "react";
import { Button } from "./button";

export interface ViewBoundaryProps {
  /** Names the view in the failure text, e.g. "session logbook". */
  name: string;
  /** A change of this key (another session, another plan) starts the view afresh. */
  resetKey?: unknown;
  children?: ReactNode;
}

interface ViewBoundaryState {
  error?: string;
  key?: unknown;
}

function describe(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return "Unknown failure.";
}

export class ViewBoundary extends Component<ViewBoundaryProps, ViewBoundaryState> {
  override state: ViewBoundaryState = {};

  static getDerivedStateFromError(error: unknown): Partial<ViewBoundaryState> {
    return { error: describe(error) };
  }

  static getDerivedStateFromProps(props: ViewBoundaryProps, state: ViewBoundaryState): Partial<ViewBoundaryState> | null {
    if (props.resetKey !== state.key) return { key: props.resetKey, error: undefined };
    return null;
  }


  override render() {
    if (this.state.error === undefined) return this.props.children;
    return (
      <div className="v1-view-failure" role="alert">
        <p className="v1-view-failure-title">The {this.props.name} could not be shown.</p>
        <p className="v1-view-failure-detail">{this.state.error}</p>
        <Button onClick={() => this.setState({ error: undefined })}>Try again</Button>
      </div>
    );
  }
}
