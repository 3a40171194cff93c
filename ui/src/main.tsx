import "./fonts.css";
import "./styles.css";

import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startCrashReporting } from "./crash";
import { refuseDrops } from "./drops";
import { installBridge } from "./host";
import { migrateLegacySelection } from "./state";

refuseDrops(window);
startCrashReporting();
installBridge();
// Before any cell is read, so the first read already sees the presets.
migrateLegacySelection();

createRoot(document.getElementById("root")!).render(<App />);
