import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/components.css";
import "./styles/screens.css";
import "./styles/editors.css";
import "./styles/rows.css";
import "./styles/deliveries.css";
import { getBackend } from "./backend/adapter";
import { Root } from "./Root";

createRoot(document.getElementById("root")!).render(<Root backend={getBackend()} />);
