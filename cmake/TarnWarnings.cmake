# One warning policy for every target of the project: warnings are errors.
function(tarn_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wshadow
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough -Wno-format-nonliteral)
endfunction()
