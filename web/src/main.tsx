import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installFailureReports } from "./api/diagnostics";
import { applyTheme, readTheme } from "./state/appearance";
import "./styles/app.css";
import "./styles/chat.css";

installFailureReports();
applyTheme(readTheme());

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
