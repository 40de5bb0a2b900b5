// The page's side of the activity reporter: components hold a flag or claim a busy resource while they
// show it, and the app runs the reporter while someone is signed in.
import { useEffect } from "react";
import { features } from "../features";
import { activity, type ActivityFlag } from "./activity";

export function useActivityFlag(flag: ActivityFlag, on: boolean): void {
  useEffect(() => (on ? activity.hold(flag) : undefined), [flag, on]);
}

export function useBusyResource(category: string, logicalKey: string | null): void {
  useEffect(() => (logicalKey ? activity.busy({ category, logicalKey }) : undefined), [category, logicalKey]);
}

// Reports while `enabled`: at once on start, on every change, on a change of visibility or focus, and regularly
// while the tab is visible; a key, a click or a touch counts as input.
export function useActivityReporter(enabled: boolean): void {
  useEffect(() => {
    if (!enabled || !features.activityReports) return;
    const onInput = () => activity.input();
    const onVisibility = () => activity.changed();
    const onLeave = () => activity.farewell();
    for (const type of ["keydown", "pointerdown", "input", "wheel"]) window.addEventListener(type, onInput, { capture: true, passive: true });
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onVisibility);
    window.addEventListener("blur", onVisibility);
    window.addEventListener("pagehide", onLeave);
    activity.start();
    return () => {
      activity.stop();
      for (const type of ["keydown", "pointerdown", "input", "wheel"]) window.removeEventListener(type, onInput, { capture: true });
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onVisibility);
      window.removeEventListener("blur", onVisibility);
      window.removeEventListener("pagehide", onLeave);
    };
  }, [enabled]);
}
