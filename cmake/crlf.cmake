# cmake -D in=<file> -D out=<file> -P crlf.cmake: a copy of a text file with
# CR LF line ends, for the Windows zip, whose readers (Notepad before
# Windows 10 1809, and others still) show a file of LF line ends as one line.
# A line that already ends in CR LF keeps one CR.
file(READ "${in}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${out}" "${text}")
