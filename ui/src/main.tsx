import { createRoot } from "react-dom/client";
import "./styles/global.css";
import { App } from "./app/App";
import { watchWindowActivity } from "./app/windowActivity";

watchWindowActivity();

createRoot(document.getElementById("root")!).render(<App />);
