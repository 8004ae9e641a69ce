import { KEYCHAIN_SERVICE } from "./toast";

const root = document.getElementById("kt-settings");
if (root) root.dataset.service = KEYCHAIN_SERVICE;
