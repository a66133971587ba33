/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Opens a queue on the cross-process transport of an installed stand-in
 * and tells whether the broker serving it runs from the given program
 * (the installed one), not from a copy of this process.
 *   broker_probe <broker program>    (PLATFORM_ROOT, PLATFORM_MTS=xproc)
 */
#define _XOPEN_SOURCE 700
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/mts_service.h"

static int broker_running(const char *program) {
    DIR *proc = opendir("/proc");
    struct dirent *entry;
    int found = 0;
    if (proc == NULL) return 0;
    while (!found && (entry = readdir(proc)) != NULL) {
        char link[300], exe[PATH_MAX];
        ssize_t n;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
        n = readlink(link, exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        found = strcmp(exe, program) == 0;
    }
    closedir(proc);
    return found;
}

int main(int argc, char **argv) {
    char program[PATH_MAX];
    struct timespec pause = {0, 50 * 1000 * 1000};
    uint32_t queue;
    int i, found = 0;
    if (argc != 2 || realpath(argv[1], program) == NULL) {
        fprintf(stderr, "usage: broker_probe <broker program>\n");
        return 2;
    }
    queue = mts_queue_open(0x4242, 1, 0);
    if (queue == 0) {
        printf("no queue\n");
        return 1;
    }
    for (i = 0; i < 100 && !found; ++i) {
        found = broker_running(program);
        if (!found) nanosleep(&pause, NULL);
    }
    mts_queue_close(queue);
    printf("%s\n", found ? "broker found" : "no broker runs from the installed program");
    return found ? 0 : 1;
}
