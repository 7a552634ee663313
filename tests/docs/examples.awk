# The commands that README.md and the man page show, each block tagged with a name:
# in Markdown a line `<!-- example: NAME -->` before an indented block, in roff a
# line `.\" example: NAME` before its .nf ... .fi. Busybox awk runs it too (the VM).
#   awk -v want=NAME -f examples.awk FILES   the block NAME, as a shell would read it
#   awk -f examples.awk FILES                 "FILE NAME" for every block, and
#                                             "FILE:LINE untagged" for a block without a tag
function roff(line) {
  gsub(/\\-/, "-", line)
  gsub(/\\\(aq/, "'", line)
  gsub(/\\e/, "\\", line)
  return line
}
FNR == 1 { tag = ""; inblock = 0; previousBlank = 1 }
{
  if (match($0, /^<!-- example: [a-z0-9-]+ -->$/)) { tag = substr($0, 15, length($0) - 18); next }
  if (match($0, /^\.\\" example: [a-z0-9-]+$/)) { tag = substr($0, 14); next }
  if (FILENAME ~ /\.md$/) {
    if (!inblock && previousBlank && $0 ~ /^    [^ ]/ && $0 !~ /^    [-*] /) start()
    else if (inblock && $0 !~ /^    / && $0 != "") stop()
    if (inblock && $0 != "") emit(substr($0, 5))
  } else {
    if ($0 == ".nf") { start(); next }
    if ($0 == ".fi") { stop(); next }
    if (inblock) emit(roff($0))
  }
  previousBlank = ($0 == "")
}
function start() {
  inblock = 1
  current = tag
  tag = ""
  if (want == "") print (current == "" ? FILENAME ":" FNR " untagged" : FILENAME " " current)
}
function stop() { inblock = 0 }
function emit(line) { if (want != "" && current == want) print line }
