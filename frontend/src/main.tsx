import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/components.css";
import "./styles/screens.css";
import "./styles/editors.css";
import "./styles/rows.css";
import "./styles/deliveries.css";
import "./styles/compare.css";
import "./styles/activity.css";
import { getBackend } from "./backend/adapter";
import { HostNotice, hostNotice } from "./HostNotice";
import { Root } from "./Root";

const container = document.getElementById("root")!;
const notice = hostNotice(window as never);
// The notice takes the top line; the screens keep the rest of the window.
if (notice) container.classList.add("with-notice");
createRoot(container).render(
  <>
    {notice && <HostNotice notice={notice} />}
    <Root backend={getBackend()} />
  </>,
);
