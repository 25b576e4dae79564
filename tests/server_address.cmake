# The configure-time check of SERVER_ADDRESS against a table of forms, the
# same the client's operand test uses: cmake -P tests/server_address.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/serveraddress.cmake)

set(valid
  127.0.0.1 0.0.0.0 255.255.255.255 192.0.2.10
  ::1 :: 2001:db8::10 2001:DB8::A 2001:db8:0:0:0:0:0:1 1:2:3:4:5:6:7::
  ::ffff:192.0.2.1 64:ff9b::198.51.100.7 1:2:3:4:5:6:192.0.2.1
  fe80::1%usb0 fe80::1%eth0.100 fe80::1%1a fe80::1%0x1 FE80::1%2 febf::1%1 fe80::1%4294967295 fe80:0:0:0:0:0:0:1%lo)
set(refused
  127.0.0 127.0.0.256 127.0.0.01 127.1 "127.0.0.1 " localhost ""
  1::2::3 1:::2 :1::2 1::2: 1:2:3:4:5:6:7:8:9 1:2:3:4:5:6:7 1:2:3:4:5:6:7::8 12345::1
  2001:db8::g [::1] ::1/128 "::1 " ::1.2.3 ::1.2.3.4:5 ::192.0.2.01
  fe80::1 fe80::1% fe80::1%0 fe80::1%01 fe80::1%007 fe80::1%4294967296 fe80::1%a/b fe80::1%lo%lo
  fe80::1%abcdefghijklmnop ::1%lo 2001:db8::1%eth0 fe8::1%lo)

set(wrong 0)
foreach(text IN LISTS valid)
  netkit_server_address_ok("${text}" ok)
  if(NOT ok)
    message(SEND_ERROR "refused, but a valid address: '${text}'")
    math(EXPR wrong "${wrong} + 1")
  endif()
endforeach()
foreach(text IN LISTS refused)
  netkit_server_address_ok("${text}" ok)
  if(ok)
    message(SEND_ERROR "taken, but not an address the client takes: '${text}'")
    math(EXPR wrong "${wrong} + 1")
  endif()
endforeach()
if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} forms judged wrongly")
endif()
