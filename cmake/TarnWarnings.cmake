# One warning policy for every target of the project: warnings are errors.
function(tarn_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wshadow
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough -Wno-format-nonliteral)
  if(TARN_SANITIZE)
    # The sanitizers' instrumentation, once optimised, makes GCC report
    # maybe-uninitialized values inside inlined library code (Beast's parser,
    # libstdc++'s std::function in <regex>), where marking the headers as
    # system headers does not help: a warning raised after inlining ignores
    # that. GCC's manual advises against -Werror with sanitizers for this
    # warning; the plain build keeps it as an error.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
