import { mountApp } from "./app/app-root";
// After the features' own sheets, which the app's modules bring in: a
// feature's rule beats a shared control's only by being more specific.
import "./styles/index.css";

const root = document.getElementById("root");
if (!root) throw new Error("Verdanook root element is missing");
mountApp(root);
