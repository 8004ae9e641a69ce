// Hands the pages' own helpers to the tests, unchanged.
import "@xterm/xterm/css/xterm.css";
import "../../../web/src/main.css";
import { filter_commands, import_summary, test_all_summary } from "../../../web/src/palette";
import { CommandClient, cut_code_points, error_message, show_error_toast, show_toast, trim_white_space } from "../../../web/src/toast";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { decode_base64, decode_base64_table, TerminalView } from "../../../web/src/views/terminal";
import { entry_path, format_size } from "../../../web/src/views/workspace";

Object.assign(window, {
  kt: {
    CommandClient,
    cut_code_points,
    decode_base64,
    decode_base64_table,
    entry_path,
    error_message,
    filter_commands,
    format_size,
    import_summary,
    show_error_toast,
    show_toast,
    test_all_summary,
    trim_white_space,
    FitAddon,
    Terminal,
    TerminalView,
  },
});
