// coopkit: command-line tool over the library's public API. Pokes at a running
// hub, checks and formats XML, converts text, writes log lines, runs the demo.
#include <stdio.h>
#include <string.h>

#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"

#ifndef COOPKIT_VERSION
// Fallback for a build that doesn't define COOPKIT_VERSION itself; both the tool's and each
// command's --version print it.
#define COOPKIT_VERSION "unknown"
#endif

namespace coopkit_cli {

// The one table behind both the help listing and main's dispatch, so a row added here shows up in
// both. It is built on the first call and lives until the process exits, which keeps the returned
// reference valid.
const std::vector<CCommand>& Commands() {
    // Rows are filled by position: name, summary, usage text, handler. Their order is the order
    // PrintHelp lists them in.
    static const std::vector<CCommand> s_vecCommands = {
        {"hub", "run a hub (server endpoint) and print what reaches it", kHubUsage, RunHub},
        {"listen", "run a client endpoint and print every message it receives", kListenUsage,
         RunListen},
        {"send", "connect as a client, send messages, optionally wait for replies", kSendUsage,
         RunSend},
        {"xml", "check, format or query an XML file", kXmlUsage, RunXml},
        {"conv", "convert text between GBK and UTF-8", kConvUsage, RunConv},
        {"base64", "encode or decode Base64", kBase64Usage, RunBase64},
        {"log", "write a line through the logger, check its configuration, read its files",
         kLogUsage, RunLog},
        {"demo", "show the whole library working: hub, two clients, logging", kDemoUsage, RunDemo},
        {"bridge", "run the hub and bridge it to other devices through an MQTT broker",
         kBridgeUsage, RunBridge},
        {"fleet", "serve the fleet's live page, metrics and JSON from its heartbeats", kFleetUsage,
         RunFleet},
        {"ingest", "write the frames devices send to the backend into a database, exactly once",
         kIngestUsage, RunIngest},
    };
    return s_vecCommands;
}

}  // namespace coopkit_cli

namespace {

void PrintHelp(FILE* pOut) {
    fprintf(pOut,
            "Usage: coopkit COMMAND [OPTION]... [ARGUMENT]...\n"
            "Work with the coopkit library from the shell: run and poke at a hub, bridge it\n"
            "to other devices, check XML, convert text, write and read logs.\n"
            "\n"
            "Commands:\n");
    for (const coopkit_cli::CCommand& stCmd : coopkit_cli::Commands()) {
        // Names are padded to eight columns; a longer one would push its summary out of line.
        fprintf(pOut, "  %-8s %s\n", stCmd.lpszName, stCmd.lpszSummary);
    }
    fprintf(pOut,
            "\n"
            "  -h, --help     display this help and exit\n"
            "      --version  output version information and exit\n"
            "\n"
            "'coopkit COMMAND --help' describes each command's options.\n");
}

// True when argv holds --version as an argument of its own (before a "--").
bool WantsVersion(int argc, char** argv) {
    // Starts at 1 because main passes argv already shifted: argv[0] is the command's name.
    for (int i = 1; i < argc; ++i) {
        // Words after "--" belong to the command, so 'coopkit conv -- --version' isn't taken as a
        // version request here.
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "--version") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "coopkit: no command given\nsee 'coopkit --help'\n");
        return coopkit_cli::kExitUsage;
    }
    // Tested before the table, so a command named "help" could never be reached.
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
        strcmp(argv[1], "help") == 0) {
        PrintHelp(stdout);
        return coopkit_cli::kExitOk;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("coopkit %s\n", COOPKIT_VERSION);
        return coopkit_cli::kExitOk;
    }
    for (const coopkit_cli::CCommand& stCmd : coopkit_cli::Commands()) {
        if (strcmp(argv[1], stCmd.lpszName) != 0) continue;
        // Help and version are answered before the handler runs, so neither starts the command.
        // With both given, help wins if WantsHelp accepts it.
        if (coopkit_cli::WantsHelp(argc - 1, argv + 1)) {
            fputs(stCmd.lpszUsage, stdout);
            return coopkit_cli::kExitOk;
        }
        if (WantsVersion(argc - 1, argv + 1)) {
            printf("coopkit %s %s\n", stCmd.lpszName, COOPKIT_VERSION);
            return coopkit_cli::kExitOk;
        }
        // The handler sees its own name as argv[0]: 'coopkit xml a.xml' has argc 3 here and 2
        // there. Its return value becomes the exit status.
        return stCmd.pfnRun(argc - 1, argv + 1);
    }
    // Options placed before the command end here too: in 'coopkit --port 1 hub' the name looked up
    // is "--port".
    fprintf(stderr, "coopkit: unknown command '%s'\nsee 'coopkit --help'\n", argv[1]);
    return coopkit_cli::kExitUsage;
}
