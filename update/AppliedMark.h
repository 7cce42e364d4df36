#pragma once

class TDM;

// Whether the database already carries the 2026 version stamp. Runs on the shared IBSQL in IBT and leaves
// IBSQL closed, also when it fails; nothing is committed and failures reach the caller.
[[nodiscard]] bool isUpdateApplied(TDM& dm);
