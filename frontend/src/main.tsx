import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/app.css";
import { boot } from "./boot";

createRoot(document.getElementById("root")!).render(boot());
