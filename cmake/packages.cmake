# The libraries, bottom layer first. A library may use only the libraries declared above it:
#
#   platform < trelmont < file < clock < internal < oauth < plugin < model < internal/openai
#   < internal/token_counter < ai < tool < event < internal/conversation < internal/context_pruner
#   < internal/cache < internal/skills < internal/rules < tools < agent < workspace < security < onboarding
#   < evidence < job < acp < channel < channels < tarnwick < gateway < scrivel < cmd
#
# and the program entry (src/main.cpp) sits on top of them all. A library is a directory under src/ with
# everything below it, except the subdirectories declared as libraries of their own (internal/openai sits
# above model, the rest of internal below it).
#
# Adding a package is one line, at its place in the order:
#
#   tw_package(<dir> DEPS <what its headers include...> [PRIVATE <what only its .cpp files include...>])
#
# for example `tw_package(tool DEPS ai internal PRIVATE trelmont)`. A dependency is a library declared above,
# or a third-party CMake target the package itself includes (fmt::fmt, yaml-cpp, PkgConfig::PCRE2, ...).
# Sources are found by glob, so a new file needs no edit here; files ending in _test.cpp form the test binary
# test_<top-level package>. scripts/check-layers (run by every build) fails on an #include that the declared
# dependencies do not allow, and so on any include that goes upward.

include(${CMAKE_CURRENT_LIST_DIR}/package_rules.cmake)

tw_package(platform DEPS Boost::json Boost::headers PRIVATE Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads
           PkgConfig::PCRE2)
tw_package(trelmont DEPS platform)
tw_package(file DEPS platform PRIVATE trelmont)
tw_package(clock DEPS trelmont PRIVATE fmt::fmt)
tw_package(internal DEPS trelmont PRIVATE yaml-cpp)
tw_package(oauth DEPS internal PRIVATE trelmont)
tw_package(plugin DEPS trelmont)
tw_package(model DEPS oauth plugin internal PRIVATE trelmont)
tw_package(internal/openai DEPS model oauth plugin internal PRIVATE trelmont)
tw_package(internal/token_counter DEPS internal/openai internal)
tw_package(ai DEPS internal/openai)
tw_package(tool DEPS platform PRIVATE internal/openai)
tw_package(event DEPS ai tool trelmont clock PRIVATE internal internal/openai)
tw_package(internal/conversation DEPS event ai clock internal trelmont)
tw_package(internal/context_pruner DEPS internal/conversation internal/token_counter internal/openai internal trelmont)
tw_package(internal/cache DEPS internal/openai)
tw_package(internal/skills DEPS ai internal PRIVATE trelmont)
tw_package(internal/rules DEPS ai internal PRIVATE trelmont)
tw_package(tools DEPS tool file platform internal internal/skills PRIVATE trelmont clock)
tw_package(agent DEPS event internal/conversation internal/context_pruner internal/token_counter internal/skills
           internal/rules internal/openai ai tool model internal trelmont platform PRIVATE internal/cache clock)
tw_package(workspace DEPS model PRIVATE trelmont)
tw_package(security DEPS platform PRIVATE model trelmont)
tw_package(onboarding DEPS oauth internal PRIVATE workspace security plugin trelmont tools)
tw_package(evidence DEPS platform PRIVATE trelmont)
tw_package(job DEPS internal trelmont ai workspace PRIVATE agent tools model internal/openai)
tw_package(acp DEPS job trelmont internal platform PRIVATE oauth)
tw_package(channel DEPS internal platform)
tw_package(channels DEPS channel internal platform)
tw_package(tarnwick DEPS agent model oauth internal PRIVATE tools file)
tw_package(gateway DEPS channel acp model event internal platform trelmont PRIVATE channels plugin oauth security job workspace
           tarnwick agent)
tw_package(scrivel DEPS platform trelmont)
tw_package(cmd DEPS tarnwick internal onboarding PRIVATE oauth trelmont agent model plugin clock internal/conversation scrivel
           gateway evidence job workspace)

tw_build_packages()
