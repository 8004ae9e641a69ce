// The module shared by both pages.
import "./styles.css";

export const KEYCHAIN_SERVICE = "kelto";
