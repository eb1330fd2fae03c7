// The subcommands of the coopkit tool, one file each.
#ifndef COOPKIT_TOOLS_COMMANDS_H_
#define COOPKIT_TOOLS_COMMANDS_H_

namespace coopkit_cli {

// Gives each subcommand's usage text external linkage, which a const array at namespace scope
// lacks by default, so the file that defines one must include this header.
extern const char kHubUsage[];
extern const char kListenUsage[];
extern const char kSendUsage[];
extern const char kXmlUsage[];
extern const char kConvUsage[];
extern const char kBase64Usage[];
extern const char kLogUsage[];
extern const char kDemoUsage[];
extern const char kBridgeUsage[];
extern const char kFleetUsage[];
extern const char kIngestUsage[];

// These entry points share the signature of CCommand::pfnRun, so a command table can hold them;
// argv[0] is the subcommand's name.
int RunHub(int argc, char** argv);
int RunListen(int argc, char** argv);
int RunSend(int argc, char** argv);
int RunXml(int argc, char** argv);
int RunConv(int argc, char** argv);
int RunBase64(int argc, char** argv);
int RunLog(int argc, char** argv);
int RunDemo(int argc, char** argv);
int RunBridge(int argc, char** argv);
int RunFleet(int argc, char** argv);
int RunIngest(int argc, char** argv);

}  // namespace coopkit_cli

#endif  // COOPKIT_TOOLS_COMMANDS_H_
