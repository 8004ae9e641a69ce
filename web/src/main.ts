import { KEYCHAIN_SERVICE } from "./toast";

const app = document.getElementById("kt-app");
if (app) app.dataset.service = KEYCHAIN_SERVICE;
