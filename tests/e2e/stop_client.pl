#!/usr/bin/perl
# A stop right after an answer, run inside the program's machine, where its process can be
# signalled: Wine turns SIGINT into the console's Ctrl+C event. The access line of the answer
# must be in the program's standard error once it has ended.
# Usage: stop_client.pl HOST UNUSED PROGRAM-STDOUT-FILE (its standard error: the same name
# ending in .err instead of .out)
use strict;
use warnings;
use IO::Socket::INET;

my ($host, undef, $out_file) = @ARGV;
die "usage: $0 HOST UNUSED PROGRAM-STDOUT-FILE\n" unless defined $out_file;
(my $err_file = $out_file) =~ s/\.out$/.err/;

sub slurp { open(my $f, '<:raw', $_[0]) or return ''; local $/; return <$f> // '' }
# Polls a condition every 50 ms for up to 30 s.
sub eventually {
  my ($condition) = @_;
  for (1 .. 600) { return 1 if $condition->(); select(undef, undef, undef, 0.05) }
  return 0;
}
# The program's processes: Wine runs the exe as a process whose command line names it.
sub program_pids {
  my @pids;
  for my $dir (glob '/proc/[0-9]*') {
    my $cmdline = slurp("$dir/cmdline");
    push @pids, $dir =~ s{^/proc/}{}r if $cmdline =~ /program\.exe/i && $cmdline !~ /wineserver/;
  }
  return @pids;
}

# Found first: the stop follows the answer at once, while its access line may still wait.
my @pids = program_pids();
die "the program's process was not found\n" unless @pids;
my $s = IO::Socket::INET->new(PeerAddr => $host, PeerPort => 5000, Proto => 'tcp', Timeout => 30)
  or die "connect: $!\n";
syswrite($s, "GET /stop?in=guest HTTP/1.0\r\n\r\n") or die "send: $!\n";
my ($response, $chunk) = ('', '');
$response .= $chunk while sysread($s, $chunk, 65536);
kill 'INT', @pids;
close $s;
die "no answer:\n$response\n" unless $response =~ /Your Data: in=guest\r\n/;
my $ended = eventually(sub { !grep { -e "/proc/$_" } @pids });
my $logged = slurp($err_file) =~ m{ - - \[[^\]]+\] "GET /stop\?in=guest HTTP/1\.0" 200 -\r\n};
print $ended ? "ended after Ctrl+C\n" : "FAIL: still running 30 s after Ctrl+C\n";
print $logged ? "the access line was written\n" : "FAIL: the access line is missing:\n" . slurp($err_file) . "\n";
exit($ended && $logged ? 0 : 1);
