import "./fonts.css";
import "./styles.css";

import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startCrashReporting } from "./crash";
import { installBridge } from "./host";
import { migrateLegacySelection } from "./state";

startCrashReporting();
installBridge();
// Before any cell is read, so the first read already sees the presets.
migrateLegacySelection();

createRoot(document.getElementById("root")!).render(<App />);
