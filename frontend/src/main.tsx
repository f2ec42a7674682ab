// Page entry: style sheet and fonts, a forced theme, the client, then the root that the
// page parameters choose (progress pop-out, design page or the main window).
import "./styles/app.css";
import { StrictMode, lazy, Suspense, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { initApi } from "./lib/api";
import App from "./App";
import { Boundary } from "./ui/Boundary";
import { PageFault } from "./ui/PageFault";

const DesignPage = lazy(() => import("./screens/design/DesignPage"));

async function boot() {
  const params = new URLSearchParams(location.search);
  const theme = params.get("theme");
  if (theme === "dark" || theme === "light") document.documentElement.setAttribute("data-theme", theme);
  await initApi();
  const progressId = params.get("window") === "progress" ? params.get("id") : null;
  let root: ReactNode;
  if (progressId) root = <App progressId={progressId} />;
  else if (params.has("design")) root = <DesignPage />;
  else root = <App />;
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      {/* Each window's page: a fault in drawing it says what failed instead of a blank window. */}
      <Boundary fallback={(fault, retry) => <PageFault fault={fault} onRetry={retry} />}>
        <Suspense fallback={null}>{root}</Suspense>
      </Boundary>
    </StrictMode>,
  );
}

void boot();
