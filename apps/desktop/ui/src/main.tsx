import { mountApp } from "./app/app-root";
import "./styles/index.css";

const root = document.getElementById("root");
if (!root) throw new Error("Verdanook root element is missing");
mountApp(root);
