# SPDX-License-Identifier: Apache-2.0
# Doxygen's input filter for the public headers: their comments are plain
# C comments, written for a reader of the header. The file's first comment
# becomes the file's description, a comment on lines of its own documents
# what follows it, and a comment behind a declaration on its line
# documents that declaration. The licence line stays a plain comment.
/SPDX-License-Identifier/ { print; next }
!seen_first && /^[ \t]*\/\*([^*]|$)/ {
    seen_first = 1
    sub(/\/\*/, "/** @file")
    print
    next
}
/^[ \t]*\/\*([^*]|$)/ { sub(/\/\*/, "/**"); print; next }
/[^ \t].*[;,{][ \t]*\/\*[^*]/ { sub(/\/\*/, "/**<"); print; next }
{ print }
