#pragma once

class TDM;

// The lowest DB_VERSION that marks the 2026 update as applied. OPTIONS keeps it as text, so it is compared as text.
inline constexpr char kAppliedMarkVersion[] = "2026.10";

// Whether the database already carries the 2026 version stamp. Runs on the shared IBSQL in IBT and leaves
// IBSQL closed, also when it fails; nothing is committed and failures reach the caller.
[[nodiscard]] bool isUpdateApplied(TDM& dm);
