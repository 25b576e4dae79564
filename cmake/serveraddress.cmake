# The forms the client takes for the server's address, checked at configure
# time so a typo fails the build instead of the first run on the board:
#   - dotted-decimal IPv4: four numbers 0 to 255 without leading zeros;
#   - an IPv6 literal (eight groups of one to four hex digits, one "::" for a
#     run of zero groups, the last two groups optionally in dotted IPv4),
#     followed by % and a scope (a decimal index, digits alone, or else a
#     device name) when it is link-local (fe80::/10), and only then.
# The client checks the same forms again at run time, where a scope's device
# name must also exist.

# Sets result to TRUE when text is four dotted decimal numbers 0 to 255
# without leading zeros.
function(netkit_ipv4_ok text result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT text MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    return()
  endif()
  # Taken out first: every MATCHES below sets the match variables anew.
  set(octets "${CMAKE_MATCH_1};${CMAKE_MATCH_2};${CMAKE_MATCH_3};${CMAKE_MATCH_4}")
  foreach(octet IN LISTS octets)
    string(LENGTH "${octet}" octetlen)
    if(octetlen GREATER 3 OR octet GREATER 255 OR (octetlen GREATER 1 AND octet MATCHES "^0"))
      return()
    endif()
  endforeach()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# Sets result to the number of 16-bit groups in the colon-separated part
# (empty text: none), or to -1 when a group is malformed; last tells whether
# the part ends the address, where dotted IPv4 may stand for two groups.
function(netkit_ipv6_groups part last result)
  set(${result} -1 PARENT_SCOPE)
  if(part STREQUAL "")
    set(${result} 0 PARENT_SCOPE)
    return()
  endif()
  string(REPLACE ":" ";" groups "${part}")
  list(LENGTH groups count)
  math(EXPR final "${count} - 1")
  set(n 0)
  foreach(i RANGE 0 ${final})
    list(GET groups ${i} group)
    if(group MATCHES "^[0-9A-Fa-f]([0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)$")
      math(EXPR n "${n} + 1")
    elseif(last AND i EQUAL final)
      netkit_ipv4_ok("${group}" dotted)
      if(NOT dotted)
        return()
      endif()
      math(EXPR n "${n} + 2")
    else()
      return()
    endif()
  endforeach()
  set(${result} ${n} PARENT_SCOPE)
endfunction()

# Sets result to TRUE when text is a form the client takes.
function(netkit_server_address_ok text result)
  set(${result} FALSE PARENT_SCOPE)
  netkit_ipv4_ok("${text}" ok)
  if(ok)
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  if(NOT text MATCHES "^([0-9A-Fa-f:.]+)(%(.*))?$")
    return()
  endif()
  set(literal "${CMAKE_MATCH_1}")
  set(scoped "${CMAKE_MATCH_2}")
  set(scope "${CMAKE_MATCH_3}")
  string(FIND "${literal}" "::" gap)
  if(gap EQUAL -1)
    netkit_ipv6_groups("${literal}" TRUE n)
    if(NOT n EQUAL 8)
      return()
    endif()
  else()
    string(SUBSTRING "${literal}" 0 ${gap} head)
    math(EXPR after "${gap} + 2")
    string(SUBSTRING "${literal}" ${after} -1 tail)
    # One gap only, and no colon next to it beyond its own two.
    if(tail MATCHES "::" OR tail MATCHES "^:" OR head MATCHES ":$")
      return()
    endif()
    netkit_ipv6_groups("${head}" FALSE nhead)
    netkit_ipv6_groups("${tail}" TRUE ntail)
    if(nhead LESS 0 OR ntail LESS 0)
      return()
    endif()
    math(EXPR n "${nhead} + ${ntail}")
    if(n GREATER 7)
      return()
    endif()
  endif()
  # Link-local: the first group is fe80 to febf; an address that starts with
  # the gap or has a short first group is not.
  set(linklocal FALSE)
  if(literal MATCHES "^[fF][eE][89aAbB][0-9A-Fa-f]:")
    set(linklocal TRUE)
  endif()
  if(linklocal AND NOT scoped)
    return()
  endif()
  if(scoped AND NOT linklocal)
    return()
  endif()
  if(scoped)
    string(LENGTH "${scope}" scopelen)
    if(scope MATCHES "^[0-9]+$")
      # Digits alone: a decimal index, 1 to 4294967295, without leading
      # zeros. Anything else is a device name, digits first or not.
      if(NOT scope MATCHES "^[1-9][0-9]*$" OR scopelen GREATER 10)
        return()
      endif()
      if(scopelen EQUAL 10 AND scope STRGREATER "4294967295")
        return()
      endif()
    elseif(scopelen GREATER 15 OR NOT scope MATCHES "^[^/: \t%]+$")
      # A device name: at most 15 characters, none of them a slash, colon,
      # blank or percent sign.
      return()
    endif()
  endif()
  set(${result} TRUE PARENT_SCOPE)
endfunction()
