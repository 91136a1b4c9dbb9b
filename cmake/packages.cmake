# The libraries, bottom layer first. A library may use only the libraries declared above it:
#
#   platform < trelmont < file < clock < internal < oauth < plugin < model < transport < token_counter < ai
#   < tool < event < conversation < context/cache < context < skills < rules < tools < agent < workspace < security
#   < onboarding < evidence < job < acp < channel < channels < tarnwick < gateway < scrivel/core < scrivel < cmd
#
# and the program entry (src/main.cpp) sits on top of them all. A library is a directory under src/ with
# everything below it, except the subdirectories declared as libraries of their own (context/cache below
# context, scrivel/core below scrivel). Folders inside a library that are not declared here group its files
# by concern and share its namespace (job/store/, gateway/server/chat/, scrivel/journal/, ...).
#
# Adding a package is one line, at its place in the order:
#
#   tw_package(<dir> DEPS <what its headers include...> [PRIVATE <what only its .cpp files include...>]
#              [TESTS <libraries above it that only its tests use...>])
#
# for example `tw_package(tool DEPS ai internal PRIVATE trelmont)`. A dependency is a library declared above,
# or a third-party CMake target the package itself includes (fmt::fmt, yaml-cpp, PkgConfig::PCRE2, ...).
# Sources are found by glob, so a new file needs no edit here; files ending in _test.cpp form the test binary
# test_<top-level package>, which links that package's libraries (with what they use) and those of TESTS, so an
# edit relinks only the test binaries that can see it. scripts/check-layers (run by every build) fails on an #include that the declared
# dependencies do not allow, and so on any include that goes upward.

include(${CMAKE_CURRENT_LIST_DIR}/package_rules.cmake)

tw_package(platform DEPS Boost::json Boost::headers PRIVATE Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads
           PkgConfig::PCRE2)
tw_package(trelmont DEPS platform PRIVATE fmt::fmt)
tw_package(file DEPS platform PRIVATE trelmont)
tw_package(clock DEPS trelmont)
tw_package(internal DEPS trelmont PRIVATE yaml-cpp TESTS clock)
tw_package(oauth DEPS internal PRIVATE trelmont TESTS model)
tw_package(plugin DEPS trelmont TESTS model onboarding security workspace)
tw_package(model DEPS oauth plugin internal PRIVATE trelmont)
tw_package(transport DEPS model oauth plugin internal PRIVATE trelmont)
tw_package(token_counter DEPS transport internal)
tw_package(ai DEPS transport)
tw_package(tool DEPS platform PRIVATE transport)
tw_package(event DEPS ai tool trelmont clock PRIVATE internal transport)
tw_package(conversation DEPS event ai clock internal trelmont)
tw_package(context/cache DEPS transport)
tw_package(context DEPS conversation token_counter transport internal trelmont)
tw_package(skills DEPS ai internal PRIVATE trelmont)
tw_package(rules DEPS ai internal PRIVATE trelmont)
tw_package(tools DEPS tool file platform internal skills PRIVATE trelmont clock)
tw_package(agent DEPS event conversation context token_counter skills rules transport ai tool model internal trelmont
           platform PRIVATE context/cache clock)
tw_package(workspace DEPS model PRIVATE trelmont)
tw_package(security DEPS platform PRIVATE model trelmont)
tw_package(onboarding DEPS oauth internal PRIVATE workspace security plugin trelmont tools model)
tw_package(evidence DEPS platform PRIVATE trelmont internal)
tw_package(job DEPS internal trelmont ai workspace PRIVATE agent tools model transport)
tw_package(acp DEPS job trelmont internal platform PRIVATE oauth)
tw_package(channel DEPS internal platform)
tw_package(channels DEPS channel internal platform)
tw_package(tarnwick DEPS agent model oauth internal PRIVATE tools file)
tw_package(gateway DEPS channel acp model event internal platform trelmont PRIVATE channels plugin oauth security job workspace
           tarnwick agent)
tw_package(scrivel/core DEPS platform trelmont)
tw_package(scrivel DEPS scrivel/core agent ai event model internal platform trelmont PRIVATE oauth transport clock onboarding)
tw_package(cmd DEPS tarnwick internal onboarding scrivel PRIVATE oauth trelmont agent model plugin clock conversation scrivel
           scrivel/core gateway evidence job workspace)

tw_build_packages()
