# Writes the command line's man page from its own --help texts: help2man runs `CLI --help` and `CLI --version`;
# the texts of `fleet --help` and `log --help` go in as sections of their own.
#   cmake -DCLI=... -DHELP2MAN=... -DOUTPUT=... -DWORK=... -P ManPage.cmake
foreach(part fleet log)
    execute_process(COMMAND "${CLI}" ${part} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${CLI} ${part} --help failed (${rc})")
    endif()
    # A backslash starts an escape, and a line that starts with a dot or a quote would be read as a request.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    string(TOUPPER "${part}" title)
    string(APPEND include "[${title}]\n.nf\n${text}\n.fi\n\n")
endforeach()
string(APPEND include "[FILES]\n"
    ".TP\n\\fI$XDG_STATE_HOME/selvara-update/runs.jsonl\\fR (default \\fI~/.local/state/selvara-update/runs.jsonl\\fR)\n"
    "the record of runs, one JSON line each; \\fIruns.jsonl.1\\fR holds the previous megabyte.\n"
    ".TP\n\\fI/usr/lib/selvara-update/AZ.fr3\\fR, \\fI/usr/lib/selvara-update/BNB27.fr3\\fR\n"
    "the report templates, used when the current folder has none.\n\n"
    "[SEE ALSO]\n.BR selvara-update (1)\n")
file(WRITE "${WORK}/selvara-update-cli.h2m" "${include}")
execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=1
            "--name=yearly update of the office database, command line"
            "--include=${WORK}/selvara-update-cli.h2m" "--output=${OUTPUT}" "${CLI}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed (${rc})")
endif()
